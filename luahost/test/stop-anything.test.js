'use strict';
// Whatever a script does, a run under timeLimit ends within its limit, a
// Worker's terminate() settles, a close ends, and a run waiting for the lock
// that another thread's run holds gives up at its own limit: finalizers and
// xpcall handlers that never end (Lua runs both with hooks off), a hook of the
// script's own, and C functions that allocate as they go. Times are asserted
// loosely: a bound that only a script that was never stopped can miss.
const test = require('node:test');
const assert = require('node:assert/strict');
const path = require('node:path');
const { performance } = require('node:perf_hooks');
const paths = require('../../test/support/paths');
const { startLoopingWorker, terminateTimed } = require('../../test/support/looping-worker');
const { installIpcRecorder } = require('../../test/support/ipc');
const { luaObjectFor } = require('../../test/support/lua-object');
const { runChild } = require('../../test/support/child-result');

const ipc = installIpcRecorder();
const GENEROUS_MS = 2000;
const TIME_LIMIT = /time limit of 200 ms exceeded/;
const errors = () => ipc.on('asynchronous-luastderr').map((strings) => strings.join('\t'));

// A userdata whose finalizer never returns, in a local named p.
const LOOPING_FINALIZER = 'local p = newproxy(true) getmetatable(p).__gc = function() while true do end end';
const LOOPING_HANDLER = 'function() while true do end end';

async function timedRuns(cases) {
  const { code, signal, result } = await runChild(path.join(__dirname, 'children', 'timed-runs.js'),
    [JSON.stringify(cases)]);
  assert.equal(signal, null, 'the child was not killed as hung');
  assert.equal(code, 0);
  return result;
}

test('a run under timeLimit ends at its limit whatever the script does', async () => {
  const cases = [
    ['a finalizer that loops, in a collection that the script sets off', `${LOOPING_FINALIZER} p = nil collectgarbage()`],
    ['a finalizer that loops, in a collection that an allocation sets off',
      `do ${LOOPING_FINALIZER} end local t = {} for i = 1, 1e8 do t[i % 1000] = {} end`],
    ['an xpcall handler that loops after an error', `xpcall(error, ${LOOPING_HANDLER})`],
    ['an xpcall handler that loops after the time limit\'s own error',
      `xpcall(function() while true do end end, ${LOOPING_HANDLER})`],
    ['a handler that loops, of an xpcall in a finalizer',
      `${LOOPING_FINALIZER.replace('while true do end', `xpcall(error, ${LOOPING_HANDLER})`)} p = nil collectgarbage()`],
    ['string.rep that would take seconds', 'return #string.rep("x", 3e8)'],
    ['table.concat that would take seconds', 'return #table.concat(t)', 't = {} for i = 1, 4e6 do t[i] = i + 0.5 end'],
    ['gsub that would take seconds', 'return #s:gsub("x", "%0%0%0%0")', 's = string.rep("x", 5e7)'],
  ];
  const results = await timedRuns(cases.map(([label, source, setup]) => ({ label, source, setup, timeLimit: 200 })));
  for (const { label, ms, result, errors: reported, after } of results) {
    assert.equal(result, null, label);
    assert.ok(ms < 200 + GENEROUS_MS, `${label}: stopped after ${ms} ms`);
    assert.equal(reported.length, 1, label);
    assert.match(reported[0], TIME_LIMIT, label);
    assert.equal(after, 5, `${label}: the next run`);
  }
});

test('the handler of the time limit\'s own error still makes its traceback and sends it', (t) => {
  const object = luaObjectFor(t, paths.runtimePath, ipc);
  object.timeLimit = 200;
  const source = 'local function spin() while true do end end '
    + 'xpcall(spin, function(message) _luastdout(debug.traceback(message, 2)) end)';
  assert.equal(object.dostring(source), undefined);
  const sent = ipc.on('asynchronous-luastdout').map((strings) => strings.join('\t'));
  assert.equal(sent.length, 1);
  assert.match(sent[0], /time limit of 200 ms exceeded\nstack traceback:\n.*in function 'xpcall'/s);
  assert.match(errors()[0], TIME_LIMIT);
});

test('luahost\'s own collection after a refused allocation stays within the time limit', async () => {
  // One allocation of 8 MiB, refused before any collection could reach the finalizer.
  const [{ ms, errors: reported, after }] = await timedRuns([{
    label: 'a finalizer that loops, collected after memoryLimit refused an allocation',
    setup: 'big = string.rep("x", 4 * 1024 * 1024)',
    source: `${LOOPING_FINALIZER} p = nil local s = big .. big`,
    timeLimit: 200,
    memoryLimit: 6 * 1024 * 1024,
  }]);
  assert.ok(ms < 200 + GENEROUS_MS, `stopped after ${ms} ms`);
  assert.match(reported[0], /not enough memory/);
  assert.equal(after, 5);
});

test('closing a state ends within the object\'s time limit, whatever its finalizers and shutdown do', async () => {
  const loopingFinalizers = 'for i = 1, 3 do local p = newproxy(true) '
    + 'getmetatable(p).__gc = function() while true do end end _G["p" .. i] = p end';
  const cases = [
    ['close, with finalizers that loop', loopingFinalizers, 'close'],
    ['free, with finalizers that loop', loopingFinalizers, 'free'],
    ['close, with a system.shutdown that loops', 'system.shutdown = function() while true do end end', 'close'],
  ];
  const results = await timedRuns(cases.map(([label, setup, step]) => ({ label, setup, step, timeLimit: 200 })));
  for (const { label, ms, after } of results) {
    assert.ok(ms < 200 + GENEROUS_MS, `${label}: closed after ${ms} ms`);
    if (after !== null) assert.equal(after, 5, `${label}: a fresh state runs`);
  }
});

test('debug.sethook and debug.getregistry are refused while a time limit watches the run, and work without one', (t) => {
  const object = luaObjectFor(t, paths.runtimePath, ipc);
  const cases = [
    ['a hook that loops', 'debug.sethook(function() while true do end end, "", 1) return 1', 'sethook'],
    ['a coroutine\'s hook', 'debug.sethook(coroutine.create(function() end), print, "l") return 1', 'sethook'],
    ['the registry, where the stock sethook is kept', 'return type(debug.getregistry()) == "table"', 'getregistry'],
  ];
  for (const [label, source, name] of cases) {
    object.timeLimit = 200;
    ipc.clear();
    assert.equal(object.dostring(source), undefined, label);
    assert.equal(errors().length, 1, label);
    assert.match(errors()[0], new RegExp(`debug\\.${name} is not available in a run with a time limit`), label);
  }
  object.timeLimit = undefined;
  ipc.clear();
  assert.equal(object.dostring('return type(debug.getregistry()) == "table"'), true);
  assert.equal(object.dostring('local n = 0 debug.sethook(function() n = n + 1 end, "", 1) '
    + 'for i = 1, 100 do end debug.sethook() return n > 0'), true);
  assert.deepEqual(errors(), []);
});

test('terminate() ends a Worker whose script loops where hooks are off, and its state\'s close', async (t) => {
  const cases = [
    ['a finalizer that loops', `_luajs('looping()') ${LOOPING_FINALIZER} p = nil collectgarbage()`],
    ['an xpcall handler that loops', `_luajs('looping()') xpcall(error, ${LOOPING_HANDLER})`],
    ['a hook of the script\'s own that loops',
      '_luajs(\'looping()\') pcall(debug.sethook, function() while true do end end, "", 1) while true do end'],
    ['a finalizer that loops when the state is closed at teardown',
      `${LOOPING_FINALIZER} keep = p _luajs('looping()') while true do end`],
    ['string.rep that would take seconds', '_luajs(\'looping()\') return #string.rep("x", 3e8)'],
  ];
  for (const [label, source] of cases) {
    const { worker, looping } = startLoopingWorker(source);
    assert.equal(await looping, 'looping', label);
    const { outcome, ms } = await terminateTimed(worker);
    assert.equal(outcome, 'done', `${label}: terminate() resolved`);
    assert.ok(ms < GENEROUS_MS, `${label}: terminated after ${ms} ms`);
    assert.equal(luaObjectFor(t).dostring('return 42'), 42, `${label}: the main thread runs`);
  }
});

test('a run waiting for the lock that a Worker\'s endless run holds fails at its own time limit', async (t) => {
  const { worker, looping } = startLoopingWorker('_luajs(\'looping()\') while true do end');
  t.after(() => worker.terminate());
  assert.equal(await looping, 'looping');
  const object = luaObjectFor(t, paths.runtimePath, ipc);
  object.timeLimit = 200;
  const start = performance.now();
  assert.equal(object.dostring('ran = true return 1'), undefined);
  const ms = performance.now() - start;
  assert.ok(ms >= 190 && ms < 200 + GENEROUS_MS, `gave up after ${ms} ms`);
  assert.equal(errors().length, 1);
  assert.match(errors()[0], TIME_LIMIT);
  await worker.terminate();
  object.timeLimit = undefined;
  assert.equal(object.dostring('return ran'), undefined, 'the chunk never ran');
});

test('_luajs fails in a confined session unless the object opted in, whichever object set the root', async () => {
  const refused = /_luajs is not available in a sandboxed session/;
  const libraries = [
    ['the reference runtime', paths.runtimePath],
    ['a runtime without isSessionConfined', paths.fixturePath('no-isSessionConfined')],
    ['the kit\'s runtime', paths.fixturePath('kit-lua-source')],
  ];
  for (const [label, library] of libraries) {
    const { code, result } = await runChild(path.join(__dirname, 'children', 'confined-luajs.js'), [library]);
    assert.equal(code, 0, label);
    assert.deepEqual(result.open, { result: '42', errors: [] }, `${label}: before any root`);
    for (const step of ['confined', 'optedInWithAString', 'optedInThroughThePrototype']) {
      assert.equal(result[step].result, null, `${label}: ${step}`);
      assert.equal(result[step].errors.length, 1, `${label}: ${step}`);
      assert.match(result[step].errors[0], refused, `${label}: ${step}`);
    }
    assert.deepEqual(result.optedIn, { result: '42', errors: [] }, `${label}: allowJavaScript = true`);
  }
});

test('the sanitizer sees a use after free inside the Lua state\'s heap',
  { skip: !process.env.ASAN_OPTIONS && 'only an AddressSanitizer build can see a use after free' }, () => {
    const { spawnSync } = require('node:child_process');
    const child = spawnSync(process.execPath, [path.join(__dirname, 'children', 'planted-use-after-free.js')],
      { encoding: 'utf8', timeout: 120000 });
    assert.match(child.stderr, /heap-use-after-free/);
    assert.notEqual(child.status, 0);
  });
