'use strict';
// The benchmark's reporting half: puts the figures that bench/run.js wrote on
// each platform side by side, checks the targets on each, prints the result
// and keeps it in bench/results.md.
//
//   node bench/report.js LINUX.json WINDOWS.json [LINUX-VFS.md WINDOWS-VFS.md]
//
// The two optional files, the virtual file system benchmark's output on each
// platform, are appended as they are.
const fs = require('node:fs');
const path = require('node:path');
const { spawnSync } = require('node:child_process');

const resultsPath = path.join(__dirname, 'results.md');

const formatTime = (ns) => {
  if (!Number.isFinite(ns)) return '–';
  if (ns >= 1e6) return `${(ns / 1e6).toFixed(1)} ms`;
  return `${(ns / 1e3).toFixed(ns < 1e4 ? 2 : 1)} µs`;
};
const formatRatio = (r) => (Number.isFinite(r) ? `${r.toFixed(r < 10 ? 2 : 1)}×` : '–');
const row = (cells) => `| ${cells.join(' | ')} |`;
const tableOf = (header, rows) => [row(header), row(header.map(() => '---')), ...rows.map(row)].join('\n');

const median = (values) => {
  const sorted = [...values].sort((a, b) => a - b);
  const middle = Math.floor(sorted.length / 2);
  return sorted.length % 2 ? sorted[middle] : (sorted[middle - 1] + sorted[middle]) / 2;
};

// The floor a workload's luahost time is held against: the walking floor where
// the result has to be converted, the plain one elsewhere.
const floorOf = (workload) => (workload.floors.includes('walk') ? 'floor-walk' : 'floor-plain');

function wineVersion() {
  const run = spawnSync('wine', ['--version'], { encoding: 'utf8' });
  return run.status === 0 ? run.stdout.trim() : 'unknown';
}

function machineLines(platforms) {
  const [first] = platforms;
  return [
    `- CPU: ${first.figures.machine.cpu}; ${first.figures.machine.memory} memory; ${first.figures.machine.os}`,
    ...platforms.map(({ title, figures, host }) =>
      `- ${title}: Node.js ${figures.machine.node} (${figures.machine.platform})${host}; ${figures.machine.contenders.join(', ')}`),
    '- luahost and the reference runtime: the linux-x64 and win32-ia32 builds (RelWithDebInfo, -O2, stripped as the package ships them); ' +
      'the C floors: gcc -O2 and i686-w64-mingw32-gcc -O2, linked against the same luaruntime.so and luaruntime.dll',
    `- ${first.figures.machine.rounds} rounds, round-robin, every contender in one process per platform; ` +
      'medians of the rounds; times are per run of the chunk',
  ].join('\n');
}

function timesTable(workloads, platforms) {
  const names = ['floor-plain', 'floor-walk', 'floor-js', 'luahost', 'wasmoon', 'fengari'];
  const labels = ['C floor', 'walking C floor', 'JS floor', 'luahost', 'wasmoon', 'fengari'];
  const header = ['Workload', ...platforms.flatMap(({ short }) => labels.map((l) => `${short}: ${l}`))];
  const rows = workloads.map((w) => [w.label,
    ...platforms.flatMap(({ figures }) => names.map((n) => formatTime(figures.medians[w.id]?.[n])))]);
  return tableOf(header, rows);
}

function ratiosTable(workloads, platforms) {
  const ratios = [
    ['luahost / its C floor', (m, w) => m.luahost / m[floorOf(w)]],
    ['luahost / JS floor', (m) => m.luahost / m['floor-js']],
    ['wasmoon / luahost', (m) => m.wasmoon / m.luahost],
    ['fengari / luahost', (m) => m.fengari / m.luahost],
  ];
  const header = ['Workload', ...ratios.flatMap(([label]) => platforms.map(({ short }) => `${short}: ${label}`))];
  const rows = workloads.map((w) => [`${w.label} (${floorOf(w) === 'floor-walk' ? 'walking' : 'plain'} floor)`,
    ...ratios.flatMap(([, ratio]) => platforms.map(({ figures }) => formatRatio(ratio(figures.medians[w.id], w))))]);
  return tableOf(header, rows);
}

function perCallTable(workloads, platforms) {
  const names = ['luahost', 'wasmoon', 'fengari', 'floor-plain'];
  const header = ['Bridge call, per call', ...platforms.flatMap(({ short }) =>
    [...names.map((n) => `${short}: ${n === 'floor-plain' ? 'C' : n}`), `${short}: luahost / wasmoon`])];
  const rows = workloads.filter((w) => w.calls).map((w) => [w.label, ...platforms.flatMap(({ figures }) => {
    const m = figures.medians[w.id];
    return [...names.map((n) => formatTime(m[n] / w.calls)), formatRatio(m.luahost / m.wasmoon)];
  })]);
  return tableOf(header, rows);
}

function firstResultTable(platforms) {
  const names = ['luahost', 'wasmoon', 'fengari'];
  const header = ['Platform', ...names, 'wasmoon / luahost', 'fengari / luahost'];
  const rows = platforms.map(({ title, figures }) => {
    const m = Object.fromEntries(names.map((n) => [n, median(figures.firstResult[n])]));
    return [title, ...names.map((n) => formatTime(m[n])), formatRatio(m.wasmoon / m.luahost), formatRatio(m.fengari / m.luahost)];
  });
  return tableOf(header, rows);
}

// The fastest and slowest round of luahost and of its floor: on a machine
// shared with other work, how far apart rounds were tells how far a ratio can
// be trusted.
function spreadLines(workloads, platforms) {
  const range = (values) => (values ? `${formatTime(Math.min(...values))}–${formatTime(Math.max(...values))}` : '–');
  return platforms.flatMap(({ title, figures }) => ['', `${title}:`, '', ...workloads.map((w) => {
    const s = figures.samples[w.id];
    return `- ${w.label}: C floor ${range(s[floorOf(w)])}, luahost ${range(s.luahost)}`;
  })]).join('\n');
}

function memoryLines(platforms) {
  const line = (label, s) => `- ${label}: RSS ${s.rss.toFixed(1)} MiB, ${s.buffers} live ArrayBuffers`;
  return platforms.flatMap(({ title, figures: { memory } }) => [
    '',
    `${title}:`,
    '',
    line('before', memory.base),
    '- 100 batches of 1,000 calls, the event loop turning between: RSS ' +
      `${memory.batches.half.toFixed(1)} MiB after 50 and a full GC, peak ${memory.batches.peak.toFixed(1)} MiB`,
    line('after the batches, settled', memory.afterBatches),
    '- then 100,000 calls in one synchronous stretch: RSS ' +
      `${memory.stretch.half.toFixed(1)} MiB after 50,000 and a full GC, ${memory.stretchEnd.toFixed(1)} MiB at the end after one, ` +
      `peak ${memory.stretch.peak.toFixed(1)} MiB`,
    line('after the stretch, settled', memory.afterStretch),
  ]).join('\n');
}

// [what, ratio of medians, whether it meets the target]
function checksOf(figures) {
  const none = new Proxy({}, { get: () => NaN });
  const m = new Proxy(figures.medians, { get: (target, id) => target[id] ?? none });
  const calls = (id) => figures.workloads.find((w) => w.id === id)?.calls ?? NaN;
  const perCall = (id, name) => m[id][name] / calls(id);
  const bridge = (id) => perCall(id, 'luahost') / perCall(id, 'wasmoon');
  const checks = [
    ['`return 1` at most 1.5× the C floor', m.return1.luahost / m.return1['floor-plain'], (r) => r <= 1.5],
    ['`return 1` at least 3× faster than wasmoon', m.return1.wasmoon / m.return1.luahost, (r) => r >= 3],
    ['1 KiB string at most 2× the walking C floor (which copies the string)',
      m.string1k.luahost / m.string1k['floor-walk'], (r) => r <= 2],
    ['10,000-item array at most 5× the walking C floor', m.array10k.luahost / m.array10k['floor-walk'], (r) => r <= 5],
    ['nested table at most 5× the walking C floor', m.nested.luahost / m.nested['floor-walk'], (r) => r <= 5],
    ['10,000-item array at least 5× faster than wasmoon', m.array10k.wasmoon / m.array10k.luahost, (r) => r >= 5],
    ['nested table at least 5× faster than wasmoon', m.nested.wasmoon / m.nested.luahost, (r) => r >= 5],
    ['loop at most 1.05× the C floor', m.loop.luahost / m.loop['floor-plain'], (r) => r <= 1.05],
    ['output message at most 0.25× a wasmoon JavaScript call (luahost / wasmoon per call)', bridge('stdout'), (r) => r <= 0.25],
    ['the same with a different text per message', bridge('stdoutDistinct'), (r) => r <= 0.25],
    ['`_luajs` call at most 0.25× a wasmoon JavaScript call', bridge('luajs'), (r) => r <= 0.25],
    ['Lua-to-JavaScript function call at least 5× faster than `_luajs` (per call)',
      perCall('luajs', 'luahost') / perCall('jsCall', 'luahost'), (r) => r >= 5],
    ['Lua-to-JavaScript function call at least 5× faster than wasmoon\'s', m.jsCall.wasmoon / m.jsCall.luahost, (r) => r >= 5],
    ['`o.call` with three numbers at most 1.5× `dostring(\'return 1\')`', m.callThree.luahost / m.return1.luahost, (r) => r <= 1.5],
    ['`run` of the nested table at least 5× faster than wasmoon\'s `doString`', m.runNested.wasmoon / m.runNested.luahost, (r) => r >= 5],
    ['`o.set` of the 10,000-item array at most 2× the C floor that builds the same table',
      m.setArray.luahost / m.setArray['floor-walk'], (r) => r <= 2],
  ].filter(([, ratio]) => !Number.isNaN(ratio)).map(([what, ratio, ok]) => [what, formatRatio(ratio), ok(ratio)]);
  return [...checks, ...memoryChecks(figures.memory)];
}

// Flat: collected RSS stops growing (at most 4 MiB more after the second
// 50,000 calls than after the first) and the live ArrayBuffers are as many as
// before.
function memoryChecks(memory) {
  const buffersBack = Math.max(memory.afterBatches.buffers, memory.afterStretch.buffers) - memory.base.buffers <= 16;
  const batchGrowth = memory.afterBatches.rss - memory.batches.half;
  const stretchGrowth = memory.stretchEnd - memory.stretch.half;
  return [
    ['memory flat over 100,000 string results in batches (collected RSS growth in the second half; live ArrayBuffers before → after)',
      `${batchGrowth.toFixed(1)} MiB; ${memory.base.buffers} → ${memory.afterStretch.buffers}`, batchGrowth <= 4 && buffersBack],
    ['memory flat over 100,000 string results in one synchronous stretch (collected RSS growth in the second half)',
      `${stretchGrowth.toFixed(1)} MiB`, stretchGrowth <= 4],
  ];
}

function targetsTable(platforms) {
  const perPlatform = platforms.map(({ figures }) => checksOf(figures));
  const header = ['Target', ...platforms.flatMap(({ short }) => [short, ''])];
  const rows = perPlatform[0].map(([what], i) =>
    [what, ...perPlatform.flatMap((checks) => [checks[i][1], checks[i][2] ? 'met' : 'not met'])]);
  return tableOf(header, rows);
}

function report(platforms) {
  const { workloads } = platforms[0].figures;
  return [
    '# Benchmark results',
    '',
    `Written by \`npm run bench\` on ${new Date().toISOString()}.`,
    '',
    machineLines(platforms),
    '',
    'The floors (bench/floor.c), per run of the chunk: the C floor loads it with `luaL_loadbuffer`, calls it for one ' +
      'result, reads that as a number and resets the stack; the walking C floor instead reads every key and value of ' +
      'the result and copies the bytes of every string, keys included, into one reused buffer. Their `_luastdout` ' +
      'copies its arguments\' bytes the same way, and their `_luajs` pushes a constant text and a status. ' +
      'The JS floor is the floor of the result\'s form: JavaScript building the same value itself, every string a ' +
      'fresh ArrayBuffer with a copy of its bytes and every table a fresh object with the same keys.',
    '',
    timesTable(workloads, platforms),
    '',
    ratiosTable(workloads, platforms),
    '',
    perCallTable(workloads, platforms),
    '',
    'Time to the first result (a fresh process each time, from loading the module to the result of `return 1`, ' +
      'loading the runtime and making the state included; medians):',
    '',
    firstResultTable(platforms),
    '',
    'Fastest and slowest rounds:',
    spreadLines(workloads, platforms),
    '',
    'Memory (luahost, `return s1k`):',
    memoryLines(platforms),
    '',
    targetsTable(platforms),
    '',
  ].join('\n');
}

function vfsSections(platforms, files) {
  if (files.length === 0) return [];
  return ['## The virtual file system', '', ...platforms.flatMap(({ title }, i) =>
    [`### ${title}`, '', fs.readFileSync(files[i], 'utf8').trim(), ''])];
}

function main([linuxFile, windowsFile, ...vfsFiles]) {
  if (!linuxFile || !windowsFile) {
    console.error('usage: node bench/report.js LINUX.json WINDOWS.json');
    process.exit(2);
  }
  const read = (file) => JSON.parse(fs.readFileSync(file, 'utf8'));
  const platforms = [
    { title: 'Linux x64', short: 'Linux', figures: read(linuxFile), host: '' },
    { title: 'Windows ia32 under Wine', short: 'Windows', figures: read(windowsFile), host: ` under ${wineVersion()}` },
  ];
  const text = [report(platforms), ...vfsSections(platforms, vfsFiles)].join('\n');
  fs.writeFileSync(resultsPath, text);
  process.stdout.write(`${text}\nbench: written to ${path.relative(process.cwd(), resultsPath)}\n`);
}

main(process.argv.slice(2));
