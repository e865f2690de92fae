'use strict';
// Reading the observed fixture runtime (lua-runtime/fixtures/fixtures.c, FIXTURE_OBSERVED),
// which reports what reached it in this process's environment.
const paths = require('./paths');

const CALLS = 'LUAHOST_FIXTURE_CALLS';
const RESULT = 'LUAHOST_FIXTURE_RESULT';
const COUNTERS = {
  loads: 'LUAHOST_FIXTURE_LOADS',
  unloads: 'LUAHOST_FIXTURE_UNLOADS',
  closes: 'LUAHOST_FIXTURE_CLOSES',
  shutdowns: 'LUAHOST_FIXTURE_SHUTDOWNS',
};

const observedPath = paths.fixturePath('observed');
const observedNoSystemPath = paths.fixturePath('observed-no-system');

// The extension calls journaled since the last clearCalls(), each as
// { name, args } with every argument as the Buffer of bytes that arrived.
function calls() {
  const journal = process.env[CALLS] || '';
  return journal.split(' ').filter(Boolean).map((entry) => {
    const [name, ...args] = entry.split(':');
    return { name, args: args.map((hex) => Buffer.from(hex, 'hex')) };
  });
}

function clearCalls() {
  delete process.env[CALLS];
}

// Makes mountROMFS, umountROMFS and initVROOTUTF8 return `result` without
// doing their work; undefined gives them back their own behaviour.
function forceResult(result) {
  if (result === undefined) delete process.env[RESULT];
  else process.env[RESULT] = String(result);
}

function counts() {
  const out = {};
  for (const [key, name] of Object.entries(COUNTERS)) out[key] = Number(process.env[name] || 0);
  return out;
}

// How each counter moved while fn ran.
function countChanges(fn) {
  const before = counts();
  fn();
  const after = counts();
  const out = {};
  for (const key of Object.keys(COUNTERS)) out[key] = after[key] - before[key];
  return out;
}

module.exports = {
  observedPath, observedNoSystemPath, calls, clearCalls, forceResult, counts, countChanges,
  environmentNames: [CALLS, RESULT, ...Object.values(COUNTERS)],
};
