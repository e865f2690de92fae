'use strict';
// Runs each case on an object of its own under its limits and writes how long
// its step took, what it gave and what it reported, and whether the object
// ran again after. In a child, so that a script that is never stopped hangs
// only this process, which the parent then kills.
//   node timed-runs.js <cases as JSON> <result.json>
// A case: { label, setup, source, step: 'dostring' | 'close' | 'free',
//           timeLimit, memoryLimit }; setup runs without limits first.
const fs = require('node:fs');
const { performance } = require('node:perf_hooks');
const paths = require('../../../test/support/paths');
const { installIpcRecorder } = require('../../../test/support/ipc');

const [casesJson, resultFile] = process.argv.slice(2);
const ipc = installIpcRecorder();
const luahost = require(paths.luahostPath);
const errors = () => ipc.on('asynchronous-luastderr').map((strings) => strings.join('\t'));

const results = [];
for (const { label, setup, source, step = 'dostring', timeLimit, memoryLimit } of JSON.parse(casesJson)) {
  const object = luahost.new(paths.runtimePath);
  if (setup) object.dostring(setup);
  object.timeLimit = timeLimit;
  object.memoryLimit = memoryLimit;
  ipc.clear();
  const start = performance.now();
  const result = step === 'dostring' ? object.dostring(source) : object[step]();
  const ms = performance.now() - start;
  const reported = errors();
  const after = step === 'free' ? null : object.dostring('return 5');
  if (step !== 'free') object.free();
  results.push({ label, ms, result: result === undefined ? null : result, errors: reported, after });
}
fs.writeFileSync(resultFile, JSON.stringify(results));
