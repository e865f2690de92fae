'use strict';
// Generated programs in a Worker and in the main thread at once, each on an
// object of its own, sharing the process-wide lock; now and then the Worker
// is terminated inside an endless script, which must end it and give the
// lock back, so that the main thread's runs go on.
const assert = require('node:assert/strict');
const { Worker } = require('node:worker_threads');
const paths = require('../../../test/support/paths');
const gen = require('./lua-gen');

const luahost = require(paths.luahostPath);

const WORKER = `
const { parentPort, workerData } = require('node:worker_threads');
const nodeRequire = require;
globalThis.require = (name) => (name === 'electron' ? { ipcRenderer: { send() {} } } : nodeRequire(name));
const luahost = nodeRequire(workerData.addon);
const object = luahost.new(workerData.runtime);
globalThis.__fuzzObject = object;
globalThis.__fuzzNewObject = () => luahost.new(workerData.runtime);
const outcomes = [];
for (const source of workerData.chunks) {
  if (source === 'ENDLESS') {
    parentPort.postMessage({ endless: true });
    object.dostring('local n = 0 while true do n = n + 1 end');
    continue;
  }
  object.dostring(workerData.prelude);
  try { object.dostring(source); outcomes.push('ran'); } catch (e) { outcomes.push('threw ' + e.message); }
}
object.dostring('__fuzz_unhook()');
object.dostring('__fuzz_drain()');
outcomes.push(object.dostring('return 40 + 2'));
object.free();
parentPort.postMessage({ outcomes });
`;

function generate(rng) {
  const programs = () => Array.from({ length: rng.between(1, 3) }, () => gen.program(rng));
  const terminate = rng.chance(0.3);
  const worker = programs();
  if (terminate) worker.splice(rng.below(worker.length + 1), 0, 'ENDLESS');
  return { main: programs(), worker, terminate };
}

async function run({ main, worker, terminate }) {
  const thread = new Worker(WORKER, {
    eval: true,
    workerData: { addon: paths.luahostPath, runtime: paths.runtimePath, chunks: worker, prelude: gen.BUDGET_PRELUDE },
  });
  const finished = new Promise((resolve, reject) => {
    thread.on('message', (message) => { if (message.outcomes) resolve(message.outcomes); });
    thread.once('error', reject);
    thread.once('exit', (code) => resolve({ exited: code }));
  });
  const endless = new Promise((resolve) => thread.on('message', (message) => { if (message.endless) resolve(); }));
  if (terminate) {
    // The main thread's runs would wait for the lock behind the endless one.
    await Promise.race([endless, finished]);
    await thread.terminate();
  }
  const object = luahost.new(paths.runtimePath);
  globalThis.__fuzzObject = object;
  try {
    for (const source of main) {
      object.dostring(gen.BUDGET_PRELUDE);
      object.dostring(source);
    }
    object.dostring('__fuzz_unhook()');
    object.dostring('__fuzz_drain()');
    assert.equal(object.dostring('return 40 + 2'), 42, 'the main thread\'s state');
  } finally {
    delete globalThis.__fuzzObject;
    object.free();
  }
  const outcome = await finished;
  if (!terminate) {
    assert.ok(Array.isArray(outcome), `the Worker ended without its outcomes (${JSON.stringify(outcome)})`);
    assert.deepEqual(outcome, [...worker.map(() => 'ran'), 42], 'the Worker\'s runs');
  }
}

module.exports = { generate, run };
