'use strict';
// A coroutine gets luahost's hook by inheriting it when it is made, so one
// made in a run without a limit (its first steps taken there) must still stop
// when a later run under timeLimit resumes it, whichever way it is resumed,
// and the guards that see to it must leave coroutine.resume and
// coroutine.wrap doing what the stock functions do.
const test = require('node:test');
const assert = require('node:assert/strict');
const path = require('node:path');
const paths = require('../../test/support/paths');
const { installIpcRecorder } = require('../../test/support/ipc');
const { luaObjectFor } = require('../../test/support/lua-object');
const { runChild } = require('../../test/support/child-result');

const ipc = installIpcRecorder();
const GENEROUS_MS = 2000;
const TIME_LIMIT = /time limit of 200 ms exceeded/;

// Made and started without a limit; the loop comes after their first yield.
const LOOPING = 'function() coroutine.yield() while true do end end';
const SETUP = `co = coroutine.create(${LOOPING}) coroutine.resume(co)
  wrapped = coroutine.wrap(${LOOPING}) wrapped()
  outer = coroutine.create(function() coroutine.yield() coroutine.resume(co) end) coroutine.resume(outer)`;

test('a coroutine made in a run without a limit stops at a later run\'s time limit', async () => {
  const cases = [
    ['coroutine.resume', 'coroutine.resume(co)'],
    ['a function of coroutine.wrap', 'wrapped()'],
    ['coroutine.resume from inside a coroutine made in the limited run',
      'coroutine.resume(coroutine.create(function() coroutine.resume(co) end))'],
    ['coroutine.resume from inside a coroutine made before, too', 'coroutine.resume(outer)'],
    ['a function of coroutine.wrap from inside a coroutine', 'coroutine.wrap(function() wrapped() end)()'],
  ];
  const { code, signal, result } = await runChild(path.join(__dirname, 'children', 'timed-runs.js'),
    [JSON.stringify(cases.map(([label, source]) => ({ label, setup: SETUP, source, timeLimit: 200 })))]);
  assert.equal(signal, null, 'the child was not killed as hung');
  assert.equal(code, 0);
  for (const { label, ms, errors: reported, after } of result) {
    assert.ok(ms < 200 + GENEROUS_MS, `${label}: stopped after ${ms} ms`);
    // resume reports the stop as its result; the run may end before its
    // next instruction raises it again.
    assert.ok(reported.length <= 1, label);
    for (const message of reported) assert.match(message, TIME_LIMIT, label);
    assert.equal(after, 5, `${label}: the next run`);
  }
});

test('coroutine.resume and coroutine.wrap keep the stock results, errors and positions', (t) => {
  const object = luaObjectFor(t, paths.runtimePath, ipc);
  const cases = [
    ['resume passes values both ways',
      'local co = coroutine.create(function(a) local b = coroutine.yield(a + 1) return b * 2 end) ' +
      'local _, x = coroutine.resume(co, 1) local _, y = coroutine.resume(co, 10) ' +
      'return x .. " " .. y .. " " .. coroutine.status(co)', '2 20 dead'],
    ['a wrapped function passes values both ways',
      'local f = coroutine.wrap(function(a) local b = coroutine.yield(a + 1) return b * 2 end) ' +
      'return f(1) .. " " .. f(10)', '2 20'],
    ['resume of something else', 'return (select(2, pcall(coroutine.resume, 1)))',
      'bad argument #1 to \'?\' (coroutine expected)'],
    ['resume of a dead coroutine', 'local co = coroutine.create(function() end) coroutine.resume(co) ' +
      'return select(2, coroutine.resume(co))', 'cannot resume dead coroutine'],
    ['wrap of a C function', 'local ok, e = pcall(function() return coroutine.wrap(print) end) return e',
      /^\[string "[^"]*"\]:1: bad argument #1 to 'wrap' \(Lua function expected\)$/],
    ['an error inside a wrapped function names the caller\'s line',
      'local f = coroutine.wrap(function() error("inner", 0) end)\nlocal ok, e = pcall(function()\nf() end) return e',
      /^\[string ".*"\]:3: inner$/],
    ['the stock functions stay out of reach, in the upvalues of C functions',
      'return debug.getinfo(coroutine.resume).what .. debug.getinfo(coroutine.wrap).what .. ' +
      'select("#", debug.getupvalue(coroutine.resume, 1)) .. select("#", debug.getupvalue(coroutine.wrap(function() end), 1))',
      'CC00'],
  ];
  for (const [label, source, expected] of cases) {
    const value = object.dostring(source);
    const text = Buffer.from(value).toString();
    if (expected instanceof RegExp) assert.match(text, expected, label);
    else assert.equal(text, expected, label);
  }
});
