'use strict';
// How dostring's result becomes a JavaScript value.
const test = require('node:test');
const assert = require('node:assert/strict');
const paths = require('../../test/support/paths');
const { installIpcRecorder } = require('../../test/support/ipc');
const { luaObjectFor, unlessRuntimeExports } = require('../../test/support/lua-object');

installIpcRecorder();

const text = (buffer) => Buffer.from(buffer).toString('latin1');

const withObject = (t, library) => luaObjectFor(t, library);

// The value with every ArrayBuffer replaced by {bytes: text}, for deepEqual.
function plain(value) {
  if (value instanceof ArrayBuffer) return { bytes: text(value) };
  if (value === null || typeof value !== 'object') return value;
  assert.equal(Object.getPrototypeOf(value), Object.prototype);
  return Object.fromEntries(Object.entries(value).map(([k, v]) => [k, plain(v)]));
}

test('each Lua type maps to its JavaScript value', (t) => {
  const object = withObject(t);
  const cases = [
    ['return true', true],
    ['return false', false],
    ['return nil', undefined],
    ['return print', undefined],
    ['return coroutine.create(function() end)', undefined],
    ['return io.stdout', undefined],
    ['return ""', { bytes: '' }],
    ['return "a\\0b\\255"', { bytes: 'a\0b\xff' }],
    ['return {}', {}],
    ['return {10, 20, 30}', { 1: 10, 2: 20, 3: 30 }],
    ['return {a = "x"}', { a: { bytes: 'x' } }],
    ['return {a = {b = {c = "deep"}}, "top"}', { 1: { bytes: 'top' }, a: { b: { c: { bytes: 'deep' } } } }],
    ['return {[true] = 1, [print] = 2}', { true: 1, undefined: 2 }],
    ['return {["é"] = "é"}', { 'é': { bytes: '\xc3\xa9' } }],
    ['return {["a\\0b"] = 1}', { 'a\0b': 1 }],
  ];
  for (const [source, expected] of cases) {
    assert.deepEqual(plain(object.dostring(source)), expected, source);
  }
  const list = object.dostring('return {10, 20, 30}');
  assert.ok(!Array.isArray(list));
  assert.ok(!('0' in list) && !('length' in list));
});

test('numbers are truncated toward zero to signed 32-bit integers', (t) => {
  const object = withObject(t);
  const cases = [
    ['2.9', 2], ['-2.9', -2], ['0.5', 0], ['-0.5', 0], ['7', 7],
    ['2147483647', 2147483647], ['2147483647.9', 2147483647],
    ['-2147483648', -2147483648], ['-2147483648.9', -2147483648],
    ['2147483648', -2147483648], ['-2147483649', -2147483648],
    ['2^53', -2147483648], ['1e300', -2147483648], ['-1e300', -2147483648],
    ['1/0', -2147483648], ['-1/0', -2147483648], ['0/0', -2147483648],
    ['2^30 + 0.5', 1073741824], ['-(2^31 - 2^-22)', -2147483647], ['1 - 2^-53', 0],
    ['2^-1074', 0], ['-0', 0], ['-2^-1074', 0],
  ];
  for (const [expression, expected] of cases) {
    assert.equal(object.dostring(`return ${expression}`), expected, expression);
    // A negative zero or fraction gives 0, not -0.
    assert.ok(Object.is(object.dostring(`return ${expression}`), expected), `the sign: ${expression}`);
    assert.deepEqual(object.dostring(`return {${expression}}`), { 1: expected }, `in a table: ${expression}`);
  }
});

test('keys that give the same property name: one property, the later entry wins', (t) => {
  const object = withObject(t);
  // Which entry comes later is the Lua table's own order, read back with next.
  const cases = [
    ['[1] = "number", ["1"] = "string"', '1'],
    ['[1] = "one", [1.5] = "one and a half"', '1'],
    ['[2^31] = "big", [2^32] = "bigger"', '-2147483648'],
    ['[-2^31] = "least", [-2^31 - 1] = "below"', '-2147483648'],
    ['[true] = "boolean", ["true"] = "string"', 'true'],
    ['[print] = "function", [coroutine.create(function() end)] = "thread"', 'undefined'],
    ['[{}] = "table", [{1}] = "other table"', '[object Object]'],
  ];
  for (const [entries, name] of cases) {
    const source = `local t = {${entries}} local order = {}
      for k, v in next, t do order[#order + 1] = v end
      return {t, order[#order]}`;
    const result = object.dostring(source);
    assert.deepEqual(Object.keys(result[1]), [name], entries);
    assert.equal(text(result[1][name]), text(result[2]), entries);
  }
});

test('element keys in every arrangement: long and short runs, holes, other keys between, tables inside', (t) => {
  const object = withObject(t);
  // Each Lua table is built by the chunk; the same object is built here.
  const range = (from, to, value) => Object.fromEntries(
    Array.from({ length: to - from + 1 }, (_, i) => [from + i, value(from + i)]));
  const cases = [
    ['t = {} for i = 1, 7 do t[i] = i end', range(1, 7, (i) => i)],
    ['t = {} for i = 1, 8 do t[i] = -i end', range(1, 8, (i) => -i)],
    ['t = {} for i = 1, 4097 do t[i] = i % 5 end', range(1, 4097, (i) => i % 5)],
    ['t = {} for i = 1, 10000 do t[i] = i end', range(1, 10000, (i) => i)],
    ['t = {} for i = 0, 20 do t[i] = i end', range(0, 20, (i) => i)],
    ['t = {} for i = 1, 30 do if i % 10 ~= 0 then t[i] = i end end',
      Object.fromEntries(Object.entries(range(1, 30, (i) => i)).filter(([k]) => k % 10 !== 0))],
    ['t = {} for i = 1, 20 do t[i] = i t["k" .. i] = i end t[-3] = "neg"',
      { ...range(1, 20, (i) => i), ...Object.fromEntries(Object.entries(range(1, 20, (i) => i)).map(([k, v]) => [`k${k}`, v])), '-3': { bytes: 'neg' } }],
    ['t = {} for i = 1, 12 do t[i] = {i, {i}} end', range(1, 12, (i) => ({ 1: i, 2: { 1: i } }))],
    ['t = {} for i = 1, 40 do t[i * 1.5] = i end', Object.fromEntries(Array.from({ length: 40 }, (_, i) => [Math.trunc((i + 1) * 1.5), i + 1]))],
  ];
  for (const [build, expected] of cases) {
    assert.deepEqual(plain(object.dostring(`${build} return t`)), expected, build);
  }
});

test('element keys are set as an assignment sets them, each once, in the order of the walk', (t) => {
  const object = withObject(t);
  const seen = [];
  const keys = ['3', '9', '15'];
  for (const key of keys) {
    Object.defineProperty(Object.prototype, key, { configurable: true, set(value) { seen.push([key, value]); } });
  }
  t.after(() => { for (const key of keys) delete Object.prototype[key]; });
  const result = object.dostring('local t = {} for i = 1, 20 do t[i] = i * 10 end return t');
  assert.deepEqual(seen, [['3', 30], ['9', 90], ['15', 150]]);
  for (const key of keys) assert.equal(Object.getOwnPropertyDescriptor(result, key), undefined);
  assert.equal(result[4], 40);
});

test('no key makes the call throw, and none chooses the prototype of the result', (t) => {
  const object = withObject(t);
  const own = (value, name) => Object.getOwnPropertyDescriptor(value, name);
  const cases = [
    // Converted, these keys would have no usable toString or valueOf.
    ['return {[{toString = "x"}] = 1}', (r) => assert.equal(r['[object Object]'], 1)],
    ['return {[{toString = {}, valueOf = {}}] = 1}', (r) => assert.equal(r['[object Object]'], 1)],
    // Set, these "__proto__" keys would make a cycle, or lend the result
    // properties (a runtime without lua_topointer walks the cycle to its limit).
    ['local t = {} t.__proto__ = t return t', (r) => {
      if (!unlessRuntimeExports('lua_topointer')) assert.equal(own(r, '__proto__').value, r);
      else assert.equal(Object.getPrototypeOf(own(r, '__proto__').value), Object.prototype);
    }],
    ['return {__proto__ = {isAdmin = true}}', (r) => {
      assert.equal(r.isAdmin, undefined);
      assert.deepEqual(own(r, '__proto__').value, { isAdmin: true });
    }],
    ['return {__proto__ = "text", [1] = {__proto__ = {}}}', (r) => {
      assert.equal(text(own(r, '__proto__').value), 'text');
      assert.deepEqual(own(r[1], '__proto__').value, {});
    }],
  ];
  for (const [source, check] of cases) {
    const result = object.dostring(source);
    assert.equal(Object.getPrototypeOf(result), Object.prototype, source);
    check(result);
  }
});

test('a table that recurs converts once: shared and cyclic references stay shared', {
  skip: unlessRuntimeExports('lua_topointer'),
}, (t) => {
  const object = withObject(t);
  const cyclic = object.dostring('local t = {name = "t"} t.self = t t[1] = {up = t} return t');
  assert.equal(cyclic.self, cyclic);
  assert.equal(cyclic[1].up, cyclic);
  assert.equal(text(cyclic.name), 't');

  // A naive walk would visit 2^40 tables.
  const shared = object.dostring('local t = {} for i = 1, 40 do t = {t, t} end return t');
  let node = shared;
  for (let i = 0; i < 40; i++) {
    assert.equal(node[1], node[2]);
    node = node[1];
  }
  assert.deepEqual(node, {});
  // A table used as a key is only named; as a value it converts as usual.
  const both = object.dostring('local k = {"s"} return {[k] = k}');
  assert.ok(both['[object Object]'][1] instanceof ArrayBuffer);
  assert.equal(object.dostring('return 1'), 1);
});

test('tables nested deeper than 200 levels stop as undefined', { skip: unlessRuntimeExports('lua_checkstack') }, (t) => {
  const object = withObject(t);
  const chain = object.dostring('local t = {"bottom"} for i = 2, 300 do t = {t} end return t');
  let node = chain;
  for (let level = 1; level < 200; level++) node = node[1];
  assert.deepEqual(Object.keys(node), ['1']);
  assert.equal(node[1], undefined);
  // The state is unharmed: the next conversion is complete.
  assert.equal(text(object.dostring('return {{{"ok"}}}')[1][1][1]), 'ok');
});

test('runtimes without lua_checkstack or lua_topointer still convert, within smaller limits', (t) => {
  // Without lua_checkstack only the stack slots that Lua guarantees are used:
  // tables nest 9 levels. Without lua_topointer a table met again is walked
  // again, for at most 65536 entries in all.
  const noCheckstack = withObject(t, paths.fixturePath('no-lua_checkstack'));
  const chain = noCheckstack.dostring('local t = {} for i = 1, 20 do t = {t} end return t');
  let levels = 0;
  for (let node = chain; node !== undefined; node = node[1]) levels++;
  assert.equal(levels, 9);
  const cyclic = noCheckstack.dostring('local t = {} t[1] = t return t');
  assert.equal(cyclic[1], cyclic);

  const noTopointer = withObject(t, paths.fixturePath('no-lua_topointer'));
  const shared = noTopointer.dostring('local t = {} for i = 1, 40 do t = {t, t} end return t');
  assert.notEqual(shared[1], shared[2]);
  let entries = 0;
  const count = (node) => { for (const v of Object.values(node)) { entries++; if (v) count(v); } };
  count(shared);
  assert.equal(entries, 65536);
  const wide = noTopointer.dostring('local t = {} for i = 1, 1000 do t[i] = i end return t');
  assert.equal(Object.keys(wide).length, 1000);
});
