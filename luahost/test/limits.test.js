'use strict';
// Stopping scripts: an object's timeLimit and memoryLimit, and the end of a
// Worker's endless script when the Worker is terminated. Times are asserted
// loosely: a bound that only a script that was never stopped can miss.
const test = require('node:test');
const assert = require('node:assert/strict');
const { performance } = require('node:perf_hooks');
const path = require('node:path');
const paths = require('../../test/support/paths');
const { startLoopingWorker, terminateTimed } = require('../../test/support/looping-worker');
const { installIpcRecorder } = require('../../test/support/ipc');
const { luaObjectFor } = require('../../test/support/lua-object');
const { runChild } = require('../../test/support/child-result');

const ipc = installIpcRecorder();
const STDERR = 'asynchronous-luastderr';
const INVALID_ARGUMENT = { name: 'Error', message: 'Invalid argument' };
const GENEROUS_MS = 2000;

const withObject = (t, library) => luaObjectFor(t, library, ipc);
const errors = () => ipc.on(STDERR).map((strings) => strings.join('\t'));

function timed(run) {
  const start = performance.now();
  const result = run();
  return { result, ms: performance.now() - start };
}

// Each script, left alone, would never end.
const ENDLESS = [
  ['a loop', 'while true do end'],
  ['a loop that catches the error', 'while true do pcall(function() while true do end end) end'],
  ['a coroutine made in the run', 'coroutine.wrap(function() while true do end end)()'],
  ['a coroutine that catches the error',
    'local co = coroutine.create(function() while true do pcall(string.rep, "x", 1) end end) coroutine.resume(co) while true do end'],
  // debug.sethook is refused while the hook watches the run; the refusal is caught.
  ['a loop that removes the hook first', 'pcall(debug.sethook) while true do end'],
  ['a loop that sets a hook of its own', "pcall(debug.sethook, function() end, '', 1e9) while true do end"],
];

test('timeLimit stops an endless run with its message, and the next run works', (t) => {
  const object = withObject(t);
  object.timeLimit = 200;
  for (const [label, source] of ENDLESS) {
    ipc.clear();
    const { result, ms } = timed(() => object.dostring(source));
    assert.equal(result, undefined, label);
    assert.ok(ms >= 190 && ms < GENEROUS_MS, `${label}: stopped after ${ms} ms`);
    assert.equal(errors().length, 1, label);
    assert.match(errors()[0], /time limit of 200 ms exceeded/, label);
    assert.equal(object.dostring('return 7'), 7, `${label}: the next run`);
  }
});

test('the hook is put back at the start of every run', (t) => {
  const object = withObject(t);
  object.timeLimit = 200;
  // A coroutine inherits its hook from the thread that makes it.
  object.dostring('debug.sethook()');
  ipc.clear();
  const { result, ms } = timed(() => object.dostring(ENDLESS[2][1]));
  assert.equal(result, undefined);
  assert.ok(ms < GENEROUS_MS, `stopped after ${ms} ms`);
  assert.match(errors()[0], /time limit of 200 ms exceeded/);
});

test('in a sandboxed session the hook cannot be removed, so a coroutine made after the attempt is stopped', {
  skip: paths.otherRuntime && "the sandbox is the reference runtime's; in another runtime a script may remove its hook",
}, async () => {
  const { code, signal, result } = await runChild(path.join(__dirname, 'children', 'sandboxed-hook.js'), ['sandboxed']);
  assert.equal(signal, null);
  assert.equal(code, 0);
  assert.equal(result.removed, false, 'debug.sethook is refused');
  assert.equal(result.result, 'undefined');
  assert.equal(result.errors.length, 1);
  assert.match(result.errors[0][0], /time limit of 200 ms exceeded/);
  assert.equal(result.after, 2);
});

test('nested runs count toward the limit of the run they are nested in', (t) => {
  const outer = withObject(t);
  const other = withObject(t);
  outer.timeLimit = 200;
  globalThis.outer = outer;
  globalThis.other = other;
  t.after(() => { delete globalThis.outer; delete globalThis.other; });
  const cases = [
    ['the same object', 'outer.dostring("while true do end")'],
    ['another object without a limit', 'other.dostring("while true do end")'],
  ];
  for (const [label, call] of cases) {
    ipc.clear();
    const { result, ms } = timed(() => outer.dostring(`_luajs(${JSON.stringify(call)}) return 1`));
    assert.equal(result, undefined, label);
    assert.ok(ms < GENEROUS_MS, `${label}: stopped after ${ms} ms`);
    assert.ok(errors().length >= 1, label);
    for (const message of errors()) assert.match(message, /time limit of 200 ms exceeded/, label);
    assert.equal(other.dostring('return 8'), 8, `${label}: the other object`);
    assert.equal(outer.dostring('return 9'), 9, `${label}: the next run`);
  }
});

test('a run within its limits gives its result', (t) => {
  const object = withObject(t);
  object.timeLimit = 10000;
  object.memoryLimit = 64 * 1024 * 1024;
  assert.equal(object.dostring('local x = 0 for i = 1, 1000 do x = x + i end return x'), 500500);
  assert.equal(object.dostring('return coroutine.wrap(function() return 6 end)()'), 6);
  assert.equal(object.dostring('return #string.rep("x", 100000)'), 100000);
  assert.deepEqual(errors(), []);
});

test('memoryLimit fails an allocation past it with Lua\'s own error, and the state works after', (t) => {
  const object = withObject(t);
  globalThis.target = object;
  t.after(() => { delete globalThis.target; });
  const cases = [
    ['string.rep', 'local s = string.rep("x", 4 * 1024 * 1024) return #s'],
    ['a coroutine', 'return coroutine.wrap(function() local t = {} for i = 1, 1e6 do t[i] = "y" .. i end end)()'],
    ['a nested run', '_luajs([[target.dostring("big = string.rep(\'z\', 4 * 1024 * 1024)")]]) return big and #big'],
  ];
  for (const [label, source] of cases) {
    ipc.clear();
    object.memoryLimit = 1024 * 1024;
    assert.equal(object.dostring(source), undefined, label);
    assert.ok(errors().length >= 1, label);
    for (const message of errors()) assert.match(message, /not enough memory/, label);
    assert.equal(object.dostring('return #string.rep("x", 1000)'), 1000, `${label}: a small run`);
    object.memoryLimit = undefined;
    assert.equal(object.dostring('return #string.rep("x", 4 * 1024 * 1024)'), 4 * 1024 * 1024,
      `${label}: without the limit`);
  }
});

test('wrong limits throw "Invalid argument" before anything runs', (t) => {
  const object = withObject(t);
  const wrong = [-1, 0, NaN, -Infinity, '200', null, true, {}, 10n];
  for (const name of ['timeLimit', 'memoryLimit']) {
    for (const value of wrong) {
      const label = `${name} = ${typeof value === 'bigint' ? `${value}n` : String(value)}`;
      object[name] = value;
      assert.equal(object[name], value, `${label}: reads back`);
      assert.throws(() => object.dostring('ran = true'), INVALID_ARGUMENT, label);
      object[name] = undefined;
      assert.equal(object.dostring('return ran'), undefined, `${label}: nothing ran`);
    }
    for (const value of [undefined, Infinity, 1e300, 1e7]) {
      object[name] = value;
      assert.equal(object.dostring('return 3'), 3, `${name} = ${value}`);
    }
    object[name] = undefined;
  }
  // An inherited property is not the object's own.
  const proto = Object.getPrototypeOf(object);
  proto.timeLimit = -1;
  t.after(() => { delete proto.timeLimit; });
  assert.equal(object.dostring('return 4'), 4);
});

test('a limit that the runtime lacks the exports to keep makes dostring throw "Invalid argument", and nothing runs', (t) => {
  // Each fixture lacks the exports of one limit and keeps the other's.
  const big = 'return #string.rep("x", 4 * 1024 * 1024)';
  const cases = [
    ['without lua_sethook', paths.fixturePath('no-lua_sethook'), 'timeLimit', 1, 'memoryLimit', 1024],
    ['without lua_setallocf', paths.fixturePath('no-lua_setallocf'), 'memoryLimit', 1024, 'timeLimit', 200],
  ];
  for (const [label, library, missing, value, kept, keptValue] of cases) {
    const object = withObject(t, library);
    object[missing] = value;
    assert.throws(() => object.dostring('ran = true'), INVALID_ARGUMENT, label);
    // No limit at all, or one that is no limit, is not refused.
    for (const none of [undefined, Infinity]) {
      object[missing] = none;
      assert.equal(object.dostring('return ran'), undefined, `${label}: nothing ran (${missing} = ${none})`);
    }
    // The limit that the runtime can keep still holds.
    object[kept] = keptValue;
    ipc.clear();
    const stopped = kept === 'timeLimit' ? 'while true do end' : big;
    assert.equal(object.dostring(stopped), undefined, `${label}: ${kept} holds`);
    assert.equal(errors().length, 1, label);
    object[kept] = undefined;
    assert.equal(object.dostring(big), 4 * 1024 * 1024, `${label}: without limits`);
  }
});

test('terminating a Worker ends its endless script and gives the lock back', async (t) => {
  for (const [label, source] of ENDLESS) {
    const { worker, looping } = startLoopingWorker(`_luajs('looping()') ${source}`);
    assert.equal(await looping, 'looping', label);
    const { outcome, ms } = await terminateTimed(worker);
    assert.equal(outcome, 'done', `${label}: terminate() resolved`);
    assert.ok(ms < GENEROUS_MS, `${label}: terminated after ${ms} ms`);
    // The main thread's run would wait for the lock forever if it were still held.
    assert.equal(withObject(t).dostring('return 42'), 42, `${label}: the main thread runs`);
  }
});
