'use strict';
// The benchmark (npm run bench; not part of the tests). Every contender runs
// every workload in one run, round-robin over several rounds; the table shows
// medians and ratios, and bench/results.md keeps it with the machine it came
// from. Run through bench/run.sh, which builds the C floor and passes
// --expose-gc.
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const v8 = require('node:v8');
const { spawnSync } = require('node:child_process');

const root = path.resolve(__dirname, '..');
const floorPath = path.join(root, 'build', 'bench', 'lua_floor');
const resultsPath = path.join(__dirname, 'results.md');
const ROUNDS = Number(process.env.BENCH_ROUNDS || 7);

if (typeof global.gc !== 'function') {
  console.error('bench: run with node --expose-gc (npm run bench does)');
  process.exit(2);
}

// --- workloads ---------------------------------------------------------------
// `setup` runs once per Lua state; `chunk` is what each run compiles and
// runs. `calls` is the number of bridge calls per chunk, for costs per call.
const WORKLOADS = [
  { id: 'return1', label: '`return 1`', setup: '', chunk: 'return 1', iterations: 20000, floors: ['plain'] },
  {
    id: 'string1k', label: '1 KiB string returned', setup: "s1k = string.rep('abcdefgh', 128)",
    chunk: 'return s1k', iterations: 20000, floors: ['plain', 'walk'],
  },
  {
    id: 'array10k', label: '10,000-item array returned', setup: 'arr = {} for i = 1, 10000 do arr[i] = i end',
    chunk: 'return arr', iterations: 100, floors: ['plain', 'walk'],
  },
  {
    id: 'nested', label: 'nested table, 3 levels of 20 keys',
    setup: "local function level(d) local t = {} for k = 1, 20 do t['k' .. k] = d == 1 and ('v' .. k) or level(d - 1) end return t end nested = level(3)",
    chunk: 'return nested', iterations: 100, floors: ['plain', 'walk'],
  },
  {
    id: 'loop', label: '10^7-iteration arithmetic loop', setup: '',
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
  // The recording IPC stand-in that an application's renderer would have.
  globalThis.require = () => ({ ipcRenderer: { send(channel, args) { sink(args); } } });
  return {
    name,
    make(workload) {
      const lua = luahost.new(runtime);
      lua.dostring(workload.setup);
      return { run: () => lua.dostring(workload.chunk), close: () => lua.free() };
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
      lua.doStringSync(workload.setup);
      return { run: () => lua.doStringSync(workload.chunk), close: () => lua.global.close() };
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

// --- measuring ---------------------------------------------------------------

async function settle() {
  await new Promise((resolve) => setImmediate(resolve));
  global.gc();
  await new Promise((resolve) => setImmediate(resolve));
}

// Nanoseconds per run of the chunk.
async function measureJs(contender, workload) {
  const instance = await contender.make(workload);
  const warmup = workload.warmup ?? Math.ceil(workload.iterations / 10);
  for (let i = 0; i < warmup; i++) instance.run();
  await settle();
  const start = process.hrtime.bigint();
  for (let i = 0; i < workload.iterations; i++) instance.run();
  const elapsed = Number(process.hrtime.bigint() - start);
  instance.close();
  await settle();
  return elapsed / workload.iterations;
}

function measureFloor(mode, workload) {
  const run = spawnSync(floorPath, [mode, String(workload.iterations), workload.setup, workload.chunk], { encoding: 'utf8' });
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
    process.stderr.write(`bench: round ${round} of ${ROUNDS}\n`);
    for (const workload of WORKLOADS) {
      // Rotate the order each round so that no contender always goes first.
      const order = [...contenders.map((c) => c.name), ...workload.floors.map((f) => `floor-${f}`)];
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

// The fastest and slowest round of luahost and of the C floor: on a machine
// shared with other work, how far apart rounds were tells how much a ratio
// can be trusted.
function spreadLines(samples) {
  const range = (values) => `${formatTime(Math.min(...values))}–${formatTime(Math.max(...values))}`;
  return WORKLOADS.map((w) => {
    const s = samples[w.id];
    return `- ${w.label}: C floor ${range(s['floor-plain'])}, luahost ${range(s.luahost)}`;
  }).join('\n');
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
  // RSS at the half-way mark and at the end of each run: settled memory stops
  // growing in the second half.
  const batches = { half: 0, peak: 0 };
  for (let batch = 1; batch <= 100; batch++) {
    for (let i = 0; i < 1000; i++) lua.dostring('return s1k');
    await new Promise((resolve) => setImmediate(resolve));
    batches.peak = Math.max(batches.peak, rss());
    if (batch === 50) batches.half = rss();
  }
  await settle();
  const afterBatches = sample();
  const stretch = { half: 0, peak: 0 };
  for (let i = 1; i <= 100000; i++) {
    lua.dostring('return s1k');
    if (i % 10000 === 0) stretch.peak = Math.max(stretch.peak, rss());
    if (i === 50000) stretch.half = rss();
  }
  const stretchEnd = rss();
  await settle();
  await settle();
  const afterStretch = sample();
  lua.free();
  return { base, batches, afterBatches, stretch, stretchEnd, afterStretch };
}

function measureMemoryInChild() {
  const run = spawnSync(process.execPath, ['--expose-gc', '--no-warnings', __filename, '--memory'], { encoding: 'utf8' });
  if (run.status !== 0) throw new Error(`memory run failed: ${run.stderr}`);
  return JSON.parse(run.stdout);
}

// --- reporting ---------------------------------------------------------------

const formatTime = (ns) => (ns >= 1e6 ? `${(ns / 1e6).toFixed(1)} ms` : `${(ns / 1e3).toFixed(ns < 1e4 ? 2 : 1)} µs`);
const formatRatio = (r) => `${r.toFixed(r < 10 ? 2 : 1)}×`;

function table(medians) {
  const header = ['Workload', 'C floor', 'C floor, walking', 'luahost', 'wasmoon', 'fengari',
    'luahost / C', 'luahost / walking C', 'wasmoon / luahost', 'fengari / luahost'];
  const rows = WORKLOADS.map((w) => {
    const m = medians[w.id];
    const walk = m['floor-walk'];
    return [w.label, formatTime(m['floor-plain']), walk ? formatTime(walk) : '–', formatTime(m.luahost),
      formatTime(m.wasmoon), formatTime(m.fengari), formatRatio(m.luahost / m['floor-plain']),
      walk ? formatRatio(m.luahost / walk) : '–', formatRatio(m.wasmoon / m.luahost), formatRatio(m.fengari / m.luahost)];
  });
  return [header, header.map(() => '---'), ...rows].map((r) => `| ${r.join(' | ')} |`).join('\n');
}

function targets(medians, memory) {
  // Workloads left out by BENCH_ONLY give NaN, and their rows are left out.
  const none = new Proxy({}, { get: () => NaN });
  const m = new Proxy(medians, { get: (target, id) => target[id] ?? none });
  const perCall = (id, name) => m[id][name] / (WORKLOADS.find((w) => w.id === id)?.calls ?? NaN);
  const checks = [
    ['`return 1` within 1.5× of the C floor', m.return1.luahost / m.return1['floor-plain'], (r) => r <= 1.5],
    ['`return 1` at least 3× faster than wasmoon', m.return1.wasmoon / m.return1.luahost, (r) => r >= 3],
    ['1 KiB string within 4× of the walking C floor', m.string1k.luahost / m.string1k['floor-walk'], (r) => r <= 4],
    ['10,000-item array within 5× of the walking C floor', m.array10k.luahost / m.array10k['floor-walk'], (r) => r <= 5],
    ['nested table within 10× of the walking C floor', m.nested.luahost / m.nested['floor-walk'], (r) => r <= 10],
    ['10,000-item array at least 4× faster than wasmoon', m.array10k.wasmoon / m.array10k.luahost, (r) => r >= 4],
    ['nested table at least 4× faster than wasmoon', m.nested.wasmoon / m.nested.luahost, (r) => r >= 4],
    ['loop within 1.1× of the C floor', m.loop.luahost / m.loop['floor-plain'], (r) => r <= 1.1],
    ['output message no dearer than a wasmoon JavaScript call (luahost / wasmoon per call)',
      perCall('stdout', 'luahost') / perCall('stdout', 'wasmoon'), (r) => r <= 1],
    ['the same with a different text per message (luahost / wasmoon per call)',
      perCall('stdoutDistinct', 'luahost') / perCall('stdoutDistinct', 'wasmoon'), (r) => r <= 1],
  ];
  const lines = checks.filter(([, ratio]) => !Number.isNaN(ratio)).map(([what, ratio, ok]) => `| ${what} | ${formatRatio(ratio)} | ${ok(ratio) ? 'met' : 'not met'} |`);
  // Flat: RSS stops growing (at most 4 MiB more in the second 50,000 calls
  // than after the first) and the live ArrayBuffers are as many as before.
  const buffersBack = Math.max(memory.afterBatches.buffers, memory.afterStretch.buffers) - memory.base.buffers <= 16;
  const batchGrowth = memory.batches.peak - memory.batches.half;
  const stretchGrowth = memory.stretchEnd - memory.stretch.half;
  lines.push('| memory settles over 100,000 string results in batches (RSS growth in the second half; live ArrayBuffers before → after) | ' +
    `${batchGrowth.toFixed(1)} MiB; ${memory.base.buffers} → ${memory.afterStretch.buffers} | ${batchGrowth <= 4 && buffersBack ? 'met' : 'not met'} |`);
  lines.push('| memory settles over 100,000 string results in one synchronous stretch (RSS growth in the second half) | ' +
    `${stretchGrowth.toFixed(1)} MiB | ${stretchGrowth <= 4 ? 'met' : 'not met'} |`);
  return ['| Target | Measured | |', '| --- | --- | --- |', ...lines].join('\n');
}

function perCallLines(medians) {
  return WORKLOADS.filter((w) => w.calls).map((w) => {
    const m = medians[w.id];
    const each = (name) => formatTime(m[name] / w.calls);
    return `- ${w.label}: per call luahost ${each('luahost')}, wasmoon ${each('wasmoon')}, fengari ${each('fengari')}, C ${each('floor-plain')}`;
  }).join('\n');
}

function memoryLines(memory) {
  const line = (label, s) => `- ${label}: RSS ${s.rss.toFixed(1)} MiB, ${s.buffers} live ArrayBuffers`;
  return [
    line('before', memory.base),
    '- 100 batches of 1,000 calls, the event loop turning between: RSS ' +
      `${memory.batches.half.toFixed(1)} MiB after 50, peak ${memory.batches.peak.toFixed(1)} MiB`,
    line('after the batches, settled', memory.afterBatches),
    '- then 100,000 calls in one synchronous stretch: RSS ' +
      `${memory.stretch.half.toFixed(1)} MiB after 50,000, ${memory.stretchEnd.toFixed(1)} MiB at the end`,
    line('after the stretch, settled', memory.afterStretch),
  ].join('\n');
}

function machine(contenders) {
  const cpus = os.cpus();
  const versions = contenders.filter((c) => c.version).map((c) => `${c.name} ${c.version}`).join(', ');
  return [
    `- CPU: ${cpus[0].model}, ${cpus.length} logical cores`,
    `- OS: ${os.type()} ${os.release()} ${os.arch()}, ${(os.totalmem() / 2 ** 30).toFixed(0)} GiB memory`,
    `- Node.js ${process.version}; ${versions}`,
    '- luahost and the reference runtime: the linux-x64 build (RelWithDebInfo, -O2); the C floor: gcc -O2, linked against the same luaruntime.so',
    `- ${ROUNDS} rounds, round-robin; medians of the rounds; times are per run of the chunk`,
  ].join('\n');
}

async function main() {
  if (!fs.existsSync(floorPath)) throw new Error(`${floorPath} missing: run bash bench/run.sh`);
  const contenders = [
    luahostContender('luahost', path.join(root, 'lib', 'luahost')),
    await wasmoonContender(),
    fengariContender(),
  ];
  const { medians, samples } = await timeAll(contenders);
  const memory = measureMemoryInChild();
  const report = [
    '# Benchmark results',
    '',
    `Written by \`npm run bench\` on ${new Date().toISOString()}.`,
    '',
    machine(contenders),
    '',
    table(medians),
    '',
    'Bridge calls:',
    '',
    perCallLines(medians),
    '',
    'Fastest and slowest rounds:',
    '',
    spreadLines(samples),
    '',
    'Memory (luahost, `return s1k`):',
    '',
    memoryLines(memory),
    '',
    targets(medians, memory),
    '',
  ].join('\n');
  fs.writeFileSync(resultsPath, report);
  process.stdout.write(`${report}\nbench: written to ${path.relative(process.cwd(), resultsPath)}\n`);
}

const entry = process.argv.includes('--memory')
  ? measureMemory().then((memory) => process.stdout.write(JSON.stringify(memory)))
  : main();
entry.catch((error) => {
  console.error(error);
  process.exit(1);
});
