'use strict';
// The benchmark's measuring half (npm run bench; not part of the tests): on
// the platform it runs on, every contender runs every workload in one
// process, round-robin over several rounds, and the medians, the rounds, the
// time to the first result and the memory over 100,000 calls go as JSON to the
// file that --out names. bench/run.sh runs it with the Linux Node.js and with
// the Windows ia32 Node.js under Wine, then bench/report.js puts the two side
// by side. Under Wine node.exe cannot write to a pipe, so the child processes
// hand their figures back in files, not on stdout.
//
//   node --expose-gc bench/run.js --out FILE
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const v8 = require('node:v8');
const { spawnSync } = require('node:child_process');

const root = path.resolve(__dirname, '..');
const platform = `${process.platform}-${process.arch}`;
const floorPath = path.join(root, 'build', 'bench', platform, process.platform === 'win32' ? 'lua_floor.exe' : 'lua_floor');
const ROUNDS = Number(process.env.BENCH_ROUNDS || 7);

// --- workloads ---------------------------------------------------------------
// `setup` runs once per Lua state; `chunk` is what each run compiles and
// runs. `calls` is the number of bridge calls per chunk, for costs per call.
const WORKLOADS = [
  { id: 'return1', label: '`return 1`', setup: '', chunk: 'return 1', iterations: 20000, floors: ['plain'] },
  {
    id: 'string1k', label: '1 KiB string returned', setup: "s1k = string.rep('abcdefgh', 128)",
    chunk: 'return s1k', iterations: 20000, floors: ['plain', 'walk', 'js'],
  },
  {
    id: 'array10k', label: '10,000-item array returned', setup: 'arr = {} for i = 1, 10000 do arr[i] = i end',
    chunk: 'return arr', iterations: 100, warmup: 3, floors: ['walk', 'js'],
  },
  {
    id: 'nested', label: 'nested table, 3 levels of 20 keys',
    setup: "local function level(d) local t = {} for k = 1, 20 do t['k' .. k] = d == 1 and ('v' .. k) or level(d - 1) end return t end nested = level(3)",
    chunk: 'return nested', iterations: 100, warmup: 3, floors: ['walk', 'js'],
  },
  {
    id: 'loop', label: '10^7-iteration arithmetic loop', setup: '',
    chunk: 'local x = 0 for i = 1, 1e7 do x = x + i % 7 end return x', iterations: 1, warmup: 1, floors: ['plain'],
  },
  {
    // The same loop under a time limit that it never reaches: what keeping
    // the limit costs (wasmoon's deadline is checked from a count hook).
    id: 'loopTimeLimit', label: '10^7-iteration loop with a time limit', setup: '', timeLimit: 600000,
    chunk: 'local x = 0 for i = 1, 1e7 do x = x + i % 7 end return x', iterations: 1, warmup: 0, floors: ['plain'],
  },
  {
    id: 'stdout', label: '1,000 output calls', setup: '', calls: 1000,
    chunk: "for i = 1, 1000 do _luastdout('hello, world') end", iterations: 50, floors: ['plain'],
  },
  {
    // Every message a different text, as real output is: each string is made
    // afresh, and no cache of identical messages helps any contender.
    id: 'stdoutDistinct', label: '1,000 output calls, each text different', setup: '', calls: 1000,
    chunk: "for i = 1, 1000 do _luastdout('line ' .. i) end", iterations: 50, floors: ['plain'],
  },
  {
    id: 'luajs', label: '1,000 `_luajs` calls', setup: '', calls: 1000,
    chunk: "for i = 1, 1000 do _luajs('1 + 1') end", iterations: 50, floors: ['plain'],
  },
  // Values and functions without source text: each contender's own calls
  // for the same work (luahost's set/get/run/call, wasmoon's global.set,
  // function values and doStringSync). `chunk` is what the C floor runs.
  {
    id: 'jsCall', label: '1,000 Lua-to-JavaScript function calls', setup: '', calls: 1000,
    chunk: 'for i = 1, 1000 do jsf(i) end', iterations: 50, floors: ['plain'], interop: true,
    luahost: (lua) => { lua.set('jsf', (x) => x); return () => lua.dostring('for i = 1, 1000 do jsf(i) end'); },
    wasmoon: (lua) => { lua.global.set('jsf', (x) => x); return () => lua.doStringSync('for i = 1, 1000 do jsf(i) end'); },
  },
  {
    id: 'callThree', label: '`o.call` of a Lua function with three numbers', setup: 'function add3(a, b, c) return a + b + c end',
    chunk: 'return add3(1, 2, 3)', iterations: 20000, floors: [], interop: true,
    luahost: (lua) => { const add3 = lua.get('add3'); return () => lua.call(add3, 1, 2, 3); },
    wasmoon: (lua) => { const add3 = lua.global.get('add3'); return () => add3(1, 2, 3); },
  },
  {
    // The walking floor here builds the same table in C (floor.c's build mode).
    id: 'setArray', label: '`o.set` of a 10,000-item array', setup: '', chunk: '10000', floorMode: 'build',
    iterations: 100, warmup: 3, floors: ['walk'], interop: true,
    luahost: (lua) => { const items = Array.from({ length: 10000 }, (_, i) => i + 1); return () => lua.set('arr', items); },
    wasmoon: (lua) => { const items = Array.from({ length: 10000 }, (_, i) => i + 1); return () => lua.global.set('arr', items); },
  },
  {
    id: 'runNested', label: '`run` of the nested table of 8,000 string leaves',
    setup: "local function level(d) local t = {} for k = 1, 20 do t['k' .. k] = d == 1 and ('v' .. k) or level(d - 1) end return t end nested = level(3)",
    chunk: 'return nested', iterations: 100, warmup: 3, floors: ['walk'], interop: true,
    luahost: (lua) => () => lua.run('return nested'),
    wasmoon: (lua) => () => lua.doStringSync('return nested'),
  },
];

// BENCH_ONLY=id,id runs only those workloads (the table then holds only them).
if (process.env.BENCH_ONLY) {
  const only = new Set(process.env.BENCH_ONLY.split(','));
  WORKLOADS.splice(0, WORKLOADS.length, ...WORKLOADS.filter((w) => only.has(w.id)));
}

// --- contenders --------------------------------------------------------------
// Each makes a Lua state for one workload and returns a function that runs the
// chunk once and hands back the JavaScript value it gives.

let received = 0;
const sink = (args) => { received += args.length; };
// _luajs of the peers: the same work as luahost's, an evaluation of the text in
// the global scope, a string result handed back.
const evaluate = (code) => {
  const value = (0, eval)(code); // eslint-disable-line no-eval
  return typeof value === 'string' ? value : undefined;
};

function luahostContender(name, modulePath) {
  const luahost = require(modulePath);
  const runtime = require(path.join(root, 'lib', 'runtime'));
  // The recording IPC stand-in that an application's renderer would have;
  // like a real require, it hands out the same module every time.
  const electron = { ipcRenderer: { send(channel, args) { sink(args); } } };
  globalThis.require = () => electron;
  return {
    name,
    make(workload) {
      const lua = luahost.new(runtime);
      if (workload.timeLimit) lua.timeLimit = workload.timeLimit;
      lua.dostring(workload.setup);
      const run = workload.luahost ? workload.luahost(lua) : () => lua.dostring(workload.chunk);
      return { run, close: () => lua.free() };
    },
  };
}

async function wasmoonContender() {
  const { LuaFactory } = require('wasmoon');
  const factory = new LuaFactory();
  return {
    name: 'wasmoon',
    version: require('wasmoon/package.json').version,
    async make(workload) {
      const lua = await factory.createEngine();
      lua.global.set('_luastdout', (...args) => sink(args));
      lua.global.set('_luajs', (code) => evaluate(code));
      if (workload.timeLimit) lua.global.setTimeout(Date.now() + workload.timeLimit);
      lua.doStringSync(workload.setup);
      const run = workload.wasmoon ? workload.wasmoon(lua) : () => lua.doStringSync(workload.chunk);
      return { run, close: () => lua.global.close() };
    },
  };
}

function fengariContender() {
  const { lua, lauxlib, lualib, to_luastring: toLuaString } = require('fengari');
  // Lua values to JavaScript as luahost gives them: strings as ArrayBuffers
  // holding a copy of the bytes (keys as text), tables as nested objects.
  function toJs(L, index, keyText) {
    switch (lua.lua_type(L, index)) {
      case lua.LUA_TNUMBER: return lua.lua_tonumber(L, index);
      case lua.LUA_TBOOLEAN: return lua.lua_toboolean(L, index);
      case lua.LUA_TSTRING: {
        if (keyText) return lua.lua_tojsstring(L, index);
        return new Uint8Array(lua.lua_tolstring(L, index)).buffer;
      }
      case lua.LUA_TTABLE: {
        const table = lua.lua_absindex(L, index);
        const object = {};
        lua.lua_pushnil(L);
        while (lua.lua_next(L, table) !== 0) {
          object[toJs(L, -2, true)] = toJs(L, -1, false);
          lua.lua_pop(L, 1);
        }
        return object;
      }
      default: return undefined;
    }
  }
  return {
    name: 'fengari',
    version: require('fengari/package.json').version,
    supports: (workload) => !workload.interop,
    make(workload) {
      const L = lauxlib.luaL_newstate();
      lualib.luaL_openlibs(L);
      lua.lua_pushcfunction(L, (state) => {
        const args = [];
        for (let i = 1; i <= lua.lua_gettop(state); i++) args.push(lua.lua_tojsstring(state, i));
        sink(args);
        return 0;
      });
      lua.lua_setglobal(L, toLuaString('_luastdout'));
      lua.lua_pushcfunction(L, (state) => {
        const value = evaluate(lua.lua_tojsstring(state, 1));
        if (value === undefined) lua.lua_pushnil(state);
        else lua.lua_pushstring(state, toLuaString(value));
        lua.lua_pushinteger(state, 0);
        return 2;
      });
      lua.lua_setglobal(L, toLuaString('_luajs'));
      const doString = (code) => {
        const top = lua.lua_gettop(L);
        if (lauxlib.luaL_loadstring(L, toLuaString(code)) !== 0 || lua.lua_pcall(L, 0, lua.LUA_MULTRET, 0) !== 0) {
          throw new Error(`fengari: ${lua.lua_tojsstring(L, -1)}`);
        }
        const value = lua.lua_gettop(L) > top ? toJs(L, -1, false) : undefined;
        lua.lua_settop(L, top);
        return value;
      };
      doString(workload.setup);
      return { run: () => doString(workload.chunk), close: () => lua.lua_close(L) };
    },
  };
}

// The floor of the result's contract: the same JavaScript value built by
// JavaScript itself, as little as any producer of it must do. Every string is
// a fresh ArrayBuffer holding a copy of its bytes, every table a fresh object
// with the same keys. Its template is luahost's result, taken once.
function jsFloorContender(modulePath) {
  const luahost = require(modulePath);
  const runtime = require(path.join(root, 'lib', 'runtime'));
  function build(value) {
    if (value instanceof ArrayBuffer) {
      const copy = new ArrayBuffer(value.byteLength);
      new Uint8Array(copy).set(new Uint8Array(value));
      return copy;
    }
    if (value === null || typeof value !== 'object') return value;
    const object = {};
    for (const key of Object.keys(value)) object[key] = build(value[key]);
    return object;
  }
  return {
    name: 'floor-js',
    supports: (workload) => workload.floors.includes('js'),
    make(workload) {
      const lua = luahost.new(runtime);
      lua.dostring(workload.setup);
      const template = lua.dostring(workload.chunk);
      lua.free();
      return { run: () => build(template), close: () => {} };
    },
  };
}

// --- measuring ---------------------------------------------------------------

async function settle() {
  await new Promise((resolve) => setImmediate(resolve));
  global.gc();
  await new Promise((resolve) => setImmediate(resolve));
}

// A contender many times slower than the others stops a sample after this
// long (at a batch boundary), so that a round stays short; what it ran gives
// its time per run all the same.
const SAMPLE_BUDGET_NS = 400e6;

// Nanoseconds per run of the chunk, timed in 20 batches, so that the clock is
// read too seldom to weigh on the short chunks.
async function measureJs(contender, workload) {
  const instance = await contender.make(workload);
  const warmup = workload.warmup ?? Math.ceil(workload.iterations / 10);
  for (let i = 0; i < warmup; i++) instance.run();
  await settle();
  const batch = Math.max(1, Math.floor(workload.iterations / 20));
  let runs = 0;
  const start = process.hrtime.bigint();
  let elapsed = 0;
  while (runs < workload.iterations && elapsed < SAMPLE_BUDGET_NS) {
    for (let i = 0; i < batch; i++) instance.run();
    runs += batch;
    elapsed = Number(process.hrtime.bigint() - start);
  }
  instance.close();
  await settle();
  return elapsed / runs;
}

function measureFloor(mode, workload) {
  const floorMode = workload.floorMode ?? mode;
  const run = spawnSync(floorPath, [floorMode, String(workload.iterations), workload.setup, workload.chunk], { encoding: 'utf8' });
  if (run.status !== 0) throw new Error(`lua_floor ${mode} ${workload.id}: ${run.stderr}`);
  return Number(run.stdout);
}

const median = (values) => {
  const sorted = [...values].sort((a, b) => a - b);
  const middle = Math.floor(sorted.length / 2);
  return sorted.length % 2 ? sorted[middle] : (sorted[middle - 1] + sorted[middle]) / 2;
};

async function timeAll(contenders) {
  const samples = {};
  const add = (workload, name, value) => {
    samples[workload.id] ??= {};
    (samples[workload.id][name] ??= []).push(value);
  };
  for (let round = 1; round <= ROUNDS; round++) {
    process.stderr.write(`bench ${platform}: round ${round} of ${ROUNDS}\n`);
    for (const workload of WORKLOADS) {
      // Rotate the order each round so that no contender always goes first.
      const order = [...contenders.filter((c) => c.supports?.(workload) ?? true).map((c) => c.name),
        ...workload.floors.filter((f) => f !== 'js').map((f) => `floor-${f}`)];
      for (let i = 0; i < order.length; i++) {
        const name = order[(i + round) % order.length];
        const contender = contenders.find((c) => c.name === name);
        add(workload, name, contender ? await measureJs(contender, workload) : measureFloor(name.slice(6), workload));
      }
    }
  }
  const medians = {};
  for (const [id, byName] of Object.entries(samples)) {
    medians[id] = Object.fromEntries(Object.entries(byName).map(([name, values]) => [name, median(values)]));
  }
  return { medians, samples };
}

// Memory over 100,000 calls that return a 1 KiB string, in a process of its
// own so that the other contenders' heaps do not blur it: first in batches of
// 1,000 with the event loop turning between, then in one synchronous stretch
// (native finalizers run only once the event loop turns, so a module that
// hands out external ArrayBuffers would grow here), each followed by settling
// (event loop turns and a full GC).
async function measureMemory() {
  const luahost = require(path.join(root, 'lib', 'luahost'));
  const lua = luahost.new(require(path.join(root, 'lib', 'runtime')));
  lua.dostring("s1k = string.rep('abcdefgh', 128)");
  const mib = (bytes) => bytes / 2 ** 20;
  const rss = () => mib(process.memoryUsage().rss);
  const sample = () => ({ rss: rss(), buffers: v8.queryObjects(ArrayBuffer, { format: 'count' }) });
  for (let i = 0; i < 1000; i++) lua.dostring('return s1k');
  await settle();
  const base = sample();
  // RSS at the half-way mark and at the end of each run, after a full GC
  // (and, between batches, event loop turns), so that the garbage of the
  // moment does not count: retained memory stops growing in the second half.
  // The peaks show what the garbage came to.
  const batches = { half: 0, peak: 0 };
  for (let batch = 1; batch <= 100; batch++) {
    for (let i = 0; i < 1000; i++) lua.dostring('return s1k');
    await new Promise((resolve) => setImmediate(resolve));
    batches.peak = Math.max(batches.peak, rss());
    if (batch === 50) {
      await settle();
      batches.half = rss();
    }
  }
  await settle();
  const afterBatches = sample();
  const stretch = { half: 0, peak: 0 };
  for (let i = 1; i <= 100000; i++) {
    lua.dostring('return s1k');
    if (i % 10000 === 0) stretch.peak = Math.max(stretch.peak, rss());
    if (i === 50000) {
      global.gc();
      stretch.half = rss();
    }
  }
  global.gc();
  const stretchEnd = rss();
  await settle();
  await settle();
  const afterStretch = sample();
  lua.free();
  return { base, batches, afterBatches, stretch, stretchEnd, afterStretch };
}

// Runs this file in a child process of the same Node.js with the given mode
// and gives back the JSON that the child wrote to the file named last.
function runChild(nodeFlags, mode, ...args) {
  const file = path.join(os.tmpdir(), `luahost-bench-${process.pid}-${mode.slice(2)}.json`);
  const run = spawnSync(process.execPath, [...nodeFlags, '--no-warnings', __filename, mode, ...args, file],
    { encoding: 'utf8', stdio: ['ignore', 'ignore', 'pipe'] });
  try {
    if (run.status !== 0) throw new Error(`bench ${mode} ${args.join(' ')} failed: ${run.stderr ?? run.error}`);
    return JSON.parse(fs.readFileSync(file, 'utf8'));
  } finally {
    fs.rmSync(file, { force: true });
  }
}

// --- time to the first result ------------------------------------------------
// In a fresh process each time: from loading the module to the first result of
// `return 1`, with whatever the contender needs on the way (loading the Lua
// runtime library and making the state, instantiating WebAssembly, opening
// the libraries).

const FIRST_RESULT = {
  luahost: async () => {
    const luahost = require(path.join(root, 'lib', 'luahost'));
    const lua = luahost.new(require(path.join(root, 'lib', 'runtime')));
    return lua.dostring('return 1');
  },
  wasmoon: async () => {
    const { LuaFactory } = require('wasmoon');
    const lua = await new LuaFactory().createEngine();
    return lua.doStringSync('return 1');
  },
  fengari: async () => {
    const { lua, lauxlib, lualib, to_luastring: toLuaString } = require('fengari');
    const L = lauxlib.luaL_newstate();
    lualib.luaL_openlibs(L);
    if (lauxlib.luaL_loadstring(L, toLuaString('return 1')) !== 0 || lua.lua_pcall(L, 0, 1, 0) !== 0) {
      throw new Error('fengari: the first chunk failed');
    }
    return lua.lua_tonumber(L, -1);
  },
};

async function measureFirstResult(name) {
  const start = process.hrtime.bigint();
  const value = await FIRST_RESULT[name]();
  const elapsed = Number(process.hrtime.bigint() - start);
  if (value !== 1) throw new Error(`${name}: the first result was ${value}`);
  return elapsed;
}

async function firstResultsAll() {
  const samples = {};
  for (let round = 0; round < ROUNDS; round++) {
    const names = Object.keys(FIRST_RESULT);
    for (let i = 0; i < names.length; i++) {
      const name = names[(i + round) % names.length];
      (samples[name] ??= []).push(runChild([], '--first', name));
    }
  }
  return samples;
}

// --- the run -----------------------------------------------------------------

function machine(contenders) {
  const cpus = os.cpus();
  return {
    platform,
    cpu: `${cpus[0]?.model ?? 'unknown CPU'}, ${cpus.length} logical cores`,
    os: `${os.type()} ${os.release()} ${os.arch()}`,
    memory: `${(os.totalmem() / 2 ** 30).toFixed(0)} GiB`,
    node: process.version,
    contenders: contenders.filter((c) => c.version).map((c) => `${c.name} ${c.version}`),
    rounds: ROUNDS,
  };
}

async function main(out) {
  if (typeof global.gc !== 'function') throw new Error('bench: run with node --expose-gc (bench/run.sh does)');
  if (!fs.existsSync(floorPath)) throw new Error(`${floorPath} missing: run bash bench/run.sh`);
  const contenders = [
    luahostContender('luahost', path.join(root, 'lib', 'luahost')),
    await wasmoonContender(),
    fengariContender(),
    jsFloorContender(path.join(root, 'lib', 'luahost')),
  ];
  const { medians, samples } = await timeAll(contenders);
  process.stderr.write(`bench ${platform}: time to the first result\n`);
  const firstResult = await firstResultsAll();
  process.stderr.write(`bench ${platform}: memory\n`);
  const memory = runChild(['--expose-gc'], '--memory');
  const workloads = WORKLOADS.map(({ id, label, calls, floors, floorMode }) => ({ id, label, calls, floors, floorMode }));
  const figures = { machine: machine(contenders), workloads, medians, samples, firstResult, memory };
  fs.writeFileSync(out, JSON.stringify(figures, null, 1));
}

const [mode, ...args] = process.argv.slice(2);
const modes = {
  '--out': (out) => main(out),
  '--memory': async (out) => fs.writeFileSync(out, JSON.stringify(await measureMemory())),
  '--first': async (name, out) => fs.writeFileSync(out, JSON.stringify(await measureFirstResult(name))),
};
if (!modes[mode]) {
  console.error('usage: node --expose-gc bench/run.js --out FILE');
  process.exit(2);
}
modes[mode](...args).catch((error) => {
  console.error(error);
  process.exit(1);
});
