'use strict';
// A Worker whose LuaObject runs one script and says so from inside it, for
// the tests that end such a script by terminating the Worker.
const { performance } = require('node:perf_hooks');
const { Worker } = require('node:worker_threads');
const paths = require('./paths');

// The script calls `looping()` once it runs, which resolves `looping`;
// timeLimit, when given, is the Worker object's own.
function startLoopingWorker(source, timeLimit) {
  const worker = new Worker(`
    const { parentPort, workerData } = require('node:worker_threads');
    const luahost = require(workerData.addon);
    const object = luahost.new(workerData.runtime);
    object.timeLimit = workerData.timeLimit;
    globalThis.looping = () => parentPort.postMessage('looping');
    object.dostring(workerData.source);
    parentPort.postMessage('returned');
  `, { eval: true, workerData: { addon: paths.luahostPath, runtime: paths.runtimePath, source, timeLimit } });
  const looping = new Promise((resolve, reject) => {
    worker.once('message', resolve);
    worker.once('error', reject);
  });
  return { worker, looping };
}

// 'done' when the promise settles within 20 s, else 'late': a bound that a
// stuck terminate() misses by far, never a measure of speed.
function withinGenerousTime(promise) {
  let timer;
  const late = new Promise((resolve) => { timer = setTimeout(() => resolve('late'), 20000); });
  return Promise.race([promise.then(() => 'done'), late]).finally(() => clearTimeout(timer));
}

// Terminates the Worker: 'done' or 'late' as withinGenerousTime says, and the
// milliseconds it took.
async function terminateTimed(worker) {
  const start = performance.now();
  const outcome = await withinGenerousTime(worker.terminate());
  return { outcome, ms: performance.now() - start };
}

module.exports = { startLoopingWorker, terminateTimed };
