'use strict';
// Scripts that go for the host through the Lua core and its C libraries:
// recursion whose depth the script chooses ends with a Lua error instead of
// overflowing the C stack, and C calls whose length the script chooses end
// within the time limit, or are refused or answered at once. The object is
// usable after each. The cases (children/hostile-cases.js) run in a child
// process, which such a script ends where a bound is missing.
const test = require('node:test');
const assert = require('node:assert/strict');
const path = require('node:path');
const { runChild } = require('../../test/support/child-result');
const { luaObjectFor } = require('../../test/support/lua-object');
const { groups } = require('./children/hostile-cases');

// A bound that only a run that was never stopped can miss; not a speed goal.
const GENEROUS_MS = 2000;
const runner = path.join(__dirname, 'children', 'hostile-run.js');

async function runGroup(group, where) {
  const { code, signal, result } = await runChild(runner, [group, where]);
  assert.equal(signal, null, `${group} in the ${where} thread: the child was not killed`);
  assert.equal(code, 0, `${group} in the ${where} thread: the child exited cleanly`);
  assert.ok(Array.isArray(result), `${group} in the ${where} thread: the child wrote its outcomes`);
  return result;
}

function assertOutcome(outcome, { expect, limitMs }, where) {
  const label = `${outcome.label} (${where} thread)`;
  if ('error' in expect) {
    const message = typeof outcome.result === 'string' ? outcome.result : outcome.errors.join('\n');
    assert.match(message, new RegExp(expect.error), label);
  } else {
    assert.deepEqual({ result: outcome.result, errors: outcome.errors }, { result: expect.result, errors: [] }, label);
  }
  const bound = (limitMs || 0) + GENEROUS_MS;
  assert.ok(outcome.ms < bound, `${label}: ended after ${Math.round(outcome.ms)} ms`);
  assert.equal(outcome.after, 42, `${label}: the object after it`);
}

async function checkGroup(group, where) {
  const outcomes = await runGroup(group, where);
  assert.deepEqual(outcomes.map((o) => o.label), groups[group].map((c) => c.label), 'every case ran');
  outcomes.forEach((outcome, i) => assertOutcome(outcome, groups[group][i], where));
}

test('a pattern that would recurse deeper than 200 levels fails with "pattern too complex"', async () => {
  await checkGroup('deepPatterns', 'main');
});

test('recursion through C that the script chooses ends with an error, in the main thread and in a Worker', async () => {
  for (const where of ['main', 'worker']) await checkGroup('recursion', where);
});

test('C calls whose work the script chooses end within the time limit, or at once', async () => {
  await checkGroup('chosenWork', 'main');
});

test('patterns within the bound, and the items that do not recurse, match as before', (t) => {
  const object = luaObjectFor(t);
  const cases = [
    ['return {string.find(string.rep("a", 190), "^" .. string.rep("a?", 190) .. "$")}', { 1: 1, 2: 190 }],
    ['return {string.find(string.rep("ab", 95), "^" .. string.rep("a+b+", 95) .. "$")}', { 1: 1, 2: 190 }],
    ['return {#string.match(string.rep("a", 1e6), string.rep("a", 1e5) .. "a*")}', { 1: 1e6 }],
    ['return {string.find(string.rep("(", 1e5) .. string.rep(")", 1e5), "%b()")}', { 1: 1, 2: 2e5 }],
    ['return {string.gsub(string.rep("ab", 3), "%f[%a]%a", "")}', { 1: Buffer.from('babab'), 2: 1 }],
    ['return {select(2, string.gsub(string.rep("xy", 1e5), "(x)(y)", "%2%1"))}', { 1: 1e5 }],
  ];
  for (const [source, expected] of cases) {
    const result = object.dostring(source);
    const plain = Object.fromEntries(Object.entries(result).map(([k, v]) => [k, v instanceof ArrayBuffer ? Buffer.from(v) : v]));
    assert.deepEqual(plain, expected, source);
  }
});

test('stack levels: a negative level is no level; levels of lost tail calls still are', (t) => {
  const object = luaObjectFor(t);
  const text = (value) => (value instanceof ArrayBuffer ? Buffer.from(value).toString('latin1') : value);
  const cases = [
    ['return debug.getinfo(-1) == nil', true],
    ['return debug.getinfo(-2^31) == nil', true],
    ['return debug.traceback("x", -1)', 'x\nstack traceback:'],
    ['return select(2, pcall(error, "m", -1))', 'm'],
    ['return select(2, pcall(debug.getlocal, -1, 1))', "bad argument #1 to '?' (level out of range)"],
    // g is reached by a tail call from f: level 2 from g is that lost call.
    ['local function g() return debug.getinfo(2, "S").what end local function f() return g() end return (f())', 'tail'],
    ['local function g() return debug.traceback() end local function f() return g() end return (select(2, string.gsub(f(), "%(tail call%)", "")))', 1],
  ];
  for (const [source, expected] of cases) {
    assert.equal(text(object.dostring(source)), expected, source);
  }
});

test('table.insert: a position below 1 is out of bounds; every other call behaves as before', (t) => {
  const object = luaObjectFor(t);
  const OUT_OF_BOUNDS = "bad argument #2 to 'insert' (position out of bounds)";
  const cases = [
    ['table.insert(t, 0, 9)', { error: OUT_OF_BOUNDS }],
    ['table.insert(t, -1, 9)', { error: OUT_OF_BOUNDS }],
    ['table.insert(t, 1, 2, 3)', { error: "wrong number of arguments to 'insert'" }],
    ['table.insert(t, 1, 9)', { t: { 1: 9, 2: 1, 3: 2, 4: 3 } }],
    ['table.insert(t, 4, 9)', { t: { 1: 1, 2: 2, 3: 3, 4: 9 } }],
    ['table.insert(t, 6, 9)', { t: { 1: 1, 2: 2, 3: 3, 6: 9 } }],
    ['table.insert(t, 9)', { t: { 1: 1, 2: 2, 3: 3, 4: 9 } }],
    ['removed = {table.remove(t, 0), table.remove(t, 7), table.remove(t, 1)}', { t: { 1: 2, 2: 3 }, removed: { 3: 1 } }],
  ];
  for (const [call, expected] of cases) {
    const result = object.dostring(`local t, removed = {1, 2, 3}
      local ok, e = pcall(function() ${call} end)
      if not ok then return {error = e} end
      return {t = t, removed = removed}`);
    if (expected.error) {
      assert.match(Buffer.from(result.error).toString('latin1'), new RegExp(expected.error.replace(/[()'?]/g, '\\$&')), call);
    } else {
      assert.deepEqual(result, expected, call);
    }
  }
});
