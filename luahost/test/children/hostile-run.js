'use strict';
// Runs one group of hostile-cases.js on one object, in this
// process's main thread or in a Worker, and writes for each case how long
// the run took, what it gave (strings as text), the errors it reported and
// what the object gives after it. In a child process: where a bound is
// missing, a case overflows the C stack and ends the process.
//   node hostile-run.js <group> (main | worker) <result.json>
const fs = require('node:fs');
const { Worker, isMainThread, parentPort, workerData } = require('node:worker_threads');
const { performance } = require('node:perf_hooks');
const paths = require('../../../test/support/paths');
const { installIpcRecorder } = require('../../../test/support/ipc');
const { groups } = require('./hostile-cases');

const STDERR = 'asynchronous-luastderr';

const shown = (value) => (value instanceof ArrayBuffer ? Buffer.from(value).toString('latin1') : value);

function runGroup(name) {
  const ipc = installIpcRecorder();
  const luahost = require(paths.luahostPath);
  const object = luahost.new(paths.runtimePath);
  const outcomes = groups[name].map(({ label, source, limitMs }) => {
    ipc.clear();
    object.timeLimit = limitMs === null ? undefined : limitMs;
    const start = performance.now();
    let result;
    try {
      result = shown(object.dostring(source));
    } catch (error) {
      result = `threw ${error.message}`;
    }
    const ms = performance.now() - start;
    object.timeLimit = undefined;
    const errors = ipc.on(STDERR).map((strings) => strings.join('\t'));
    return { label, ms, result: result === undefined ? null : result, errors, after: object.dostring('return 40 + 2') };
  });
  object.free();
  return outcomes;
}

if (isMainThread) {
  const [group, where, resultFile] = process.argv.slice(2);
  const write = (outcomes) => fs.writeFileSync(resultFile, JSON.stringify(outcomes));
  if (where === 'worker') {
    const worker = new Worker(__filename, { workerData: { group } });
    worker.once('message', write);
  } else {
    write(runGroup(group));
  }
} else {
  parentPort.postMessage(runGroup(workerData.group));
}
