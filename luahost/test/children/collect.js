'use strict';
// Run with --expose-gc: builds an object of the observed runtime, brings it
// into one teardown state, drops it and waits (bounded) until the host has
// collected it, then writes what the runtime observed to a JSON file.
//   node --expose-gc collect.js <state> <result.json>
// A witness object of another library file is dropped at the same time; its
// library's unload shows that the finalizers of that collection have run.
const fs = require('node:fs');
const paths = require('../../../test/support/paths');
const observed = require('../../../test/support/observed');

const luahost = require(paths.luahostPath);

const prepare = {
  bound: () => {},
  running: (object) => object.dostring('kept = 1'),
  released: (object) => object.free(),
  abandoned: (object) => {
    object.dostring('kept = 1');
    try { object.free(1); } catch { /* refused as expected; the state is abandoned */ }
  },
};

const tick = () => new Promise((resolve) => setImmediate(resolve));
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

async function main() {
  const [state, resultFile] = process.argv.slice(2);
  let collected = false;
  const registry = new FinalizationRegistry((name) => { if (name === 'object') collected = true; });
  const start = observed.counts();
  (() => {
    const object = luahost.new(observed.observedPath);
    const witness = luahost.new(observed.observedNoSystemPath);
    prepare[state](object);
    registry.register(object, 'object');
    registry.register(witness, 'witness');
  })();
  const prepared = observed.counts();

  const deadline = Date.now() + 10000;
  while (Date.now() < deadline && !(collected && observed.counts().unloads > prepared.unloads)) {
    globalThis.gc();
    await tick();
    await sleep(5);
  }
  for (let i = 0; i < 5; i++) {
    globalThis.gc();
    await tick();
  }
  const end = observed.counts();
  const delta = (from, to) => Object.fromEntries(Object.keys(to).map((k) => [k, to[k] - from[k]]));
  fs.writeFileSync(resultFile, JSON.stringify({
    collected,
    timedOut: Date.now() >= deadline,
    prepare: delta(start, prepared),
    collect: delta(prepared, end),
  }));
}

main().catch((error) => {
  process.exitCode = 1;
  fs.writeFileSync(process.argv[3], JSON.stringify({ error: String(error && error.stack) }));
});
