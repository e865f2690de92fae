'use strict';
// timeLimit, memoryLimit and the end of a Worker's script through the
// value-passing methods, which fail with a LuaError where dostring reports.
const test = require('node:test');
const assert = require('node:assert/strict');
const { performance } = require('node:perf_hooks');
const { Worker } = require('node:worker_threads');
const paths = require('../../test/support/paths');
const { installIpcRecorder } = require('../../test/support/ipc');
const { luaObjectFor } = require('../../test/support/lua-object');

const ipc = installIpcRecorder();
const GENEROUS_MS = 2000;
const withObject = (t) => luaObjectFor(t, paths.runtimePath, ipc);

function timed(run) {
  const start = performance.now();
  let error;
  try { run(); } catch (e) { error = e; }
  return { error, ms: performance.now() - start };
}

// Each never ends on its own.
const ENDLESS = [
  ['run', (o) => o.run('while true do end')],
  ['run, catching the error', (o) => o.run('while true do pcall(function() while true do end end) end')],
  ['call', (o) => o.call('spin')],
  ['callAll of a handle', (o) => o.callAll(o.get('spin'), 1)],
  ['a handle called directly', (o) => o.get('spin')()],
  ['get through __index', (o) => o.get('spinning')],
  ['set through __newindex', (o) => o.set('spinning', 1)],
  ['a nested run from a JavaScript function', (o) => o.run('return nested()')],
];

function prepare(object) {
  object.run(`function spin() while true do end end
    setmetatable(_G, {__index = function(_, k) if k == "spinning" then spin() end end,
      __newindex = function(t, k, v) if k == "spinning" then spin() end rawset(t, k, v) end})`);
  object.set('nested', () => object.run('while true do end'));
}

test('timeLimit stops each kind of call with a LuaError, and the state works after', (t) => {
  const object = withObject(t);
  prepare(object);
  object.timeLimit = 200;
  for (const [label, go] of ENDLESS) {
    const { error, ms } = timed(() => go(object));
    assert.equal(error && error.name, 'LuaError', `${label}: ${error}`);
    assert.match(error.message, /time limit of 200 ms exceeded/, label);
    assert.ok(ms >= 190 && ms < GENEROUS_MS, `${label}: stopped after ${ms} ms`);
    assert.equal(object.call('tostring', 7), '7', `${label}: the next call`);
  }
  assert.deepEqual(ipc.messages, []);
});

test('memoryLimit fails allocations with Lua\'s own message, in scripts and in converting values', (t) => {
  const object = withObject(t);
  object.memoryLimit = 8 * 1024 * 1024;
  const big = 'x'.repeat(16 * 1024 * 1024);
  const cases = [
    ['a script', () => object.run('local s = string.rep("x", 16 * 1024 * 1024) return #s')],
    ['set of a large text', () => object.set('big', big)],
    ['an argument', () => object.call('type', [big])],
    ['a JavaScript function\'s result', () => { object.set('give', () => big); object.run('return #give()'); }],
  ];
  for (const [label, attempt] of cases) {
    assert.throws(attempt, { name: 'LuaError', message: /not enough memory/ }, label);
    assert.equal(object.run('return 40 + 2'), 42, `${label}: the state works after`);
  }
  assert.equal(object.get('big'), undefined);
  object.memoryLimit = undefined;
  object.set('big', big);
  assert.equal(object.run('return #big'), big.length);
});

test('terminating a Worker ends its endless run or call', async (t) => {
  const sources = [
    'object.run("looping() while true do end")',
    'object.run("function spin() looping() while true do end end"); object.call("spin")',
    'object.set("inner", () => object.run("looping() while true do end")); object.run("inner()")',
  ];
  for (const source of sources) {
    const worker = new Worker(`
      const { parentPort, workerData } = require('node:worker_threads');
      const luahost = require(workerData.addon);
      const object = luahost.new(workerData.runtime);
      object.set('looping', () => parentPort.postMessage('looping'));
      ${source};
      parentPort.postMessage('returned');
    `, { eval: true, workerData: { addon: paths.luahostPath, runtime: paths.runtimePath } });
    const message = await new Promise((resolve, reject) => { worker.once('message', resolve); worker.once('error', reject); });
    assert.equal(message, 'looping', source);
    const start = performance.now();
    let timer;
    const outcome = await Promise.race([worker.terminate().then(() => 'done'),
      new Promise((resolve) => { timer = setTimeout(() => resolve('late'), 20000); })]);
    clearTimeout(timer);
    assert.equal(outcome, 'done', source);
    assert.ok(performance.now() - start < GENEROUS_MS, source);
    assert.equal(withObject(t).run('return 42'), 42, `${source}: the main thread runs`);
  }
});
