'use strict';
// The virtual file system's figures, against the same work on disk: reading a
// 16 MiB file whole, io.lines over 100,000 lines, require of 100 small
// modules, and the time to mount images of 1,000 to 100,000 files and the
// image of those reads (which grows with the image's size: a mount reads the
// whole image). Prints a markdown table of medians.
//
//   node bench/vfs.js
const fs = require('node:fs');
const path = require('node:path');
const paths = require('../test/support/paths');
const { writeTree, buildImage } = require('../test/support/romfs-image');

const luahost = require(paths.luahostPath);

const SAMPLES = 9;
const MOUNT_SAMPLES = 5;
const BIG_FILE = 16 * 1024 * 1024;
const LINES = 100000;
const MODULES = 100;
const MOUNT_SIZES = [1000, 10000, 100000];

const median = (values) => {
  const sorted = [...values].sort((a, b) => a - b);
  const middle = Math.floor(sorted.length / 2);
  return sorted.length % 2 ? sorted[middle] : (sorted[middle - 1] + sorted[middle]) / 2;
};

const elapsed = (run) => {
  const start = process.hrtime.bigint();
  run();
  return Number(process.hrtime.bigint() - start) / 1e6;
};

// The median wall time of `run` in milliseconds, after one run to warm up.
function timed(run, samples = SAMPLES) {
  run();
  return median(Array.from({ length: samples }, () => elapsed(run)));
}

// Medians of two runs taken in turns, so that both see the same load of a
// shared machine.
function timedInTurns(first, second) {
  first();
  second();
  const times = [[], []];
  for (let i = 0; i < SAMPLES; i++) {
    times[0].push(elapsed(first));
    times[1].push(elapsed(second));
  }
  return times.map(median);
}

function scratch() {
  const base = paths.isWindows ? 'Z:\\tmp' : require('node:os').tmpdir();
  return fs.mkdtempSync(path.join(base, 'luahost-bench-vfs-'));
}

// The tree read by the first three workloads, on disk and as one image.
function workTree(dir) {
  const files = {
    'big.bin': Buffer.alloc(BIG_FILE, 'abcdefghijklmnopqrstuvwxyz0123456789\n'),
    'lines.txt': Array.from({ length: LINES }, (_, i) => `line ${i} of the benchmark`).join('\n') + '\n',
  };
  for (let i = 1; i <= MODULES; i++) files[`mods/m${i}.lua`] = `local t = {} for i = 1, 10 do t[i] = i end\nreturn ${i}\n`;
  writeTree(path.join(dir, 'tree'), files);
  return buildImage(path.join(dir, 'tree'), path.join(dir, 'tree.img'));
}

const WORKLOADS = [
  ['f:read("*a") of a 16 MiB file', 1.2, (root) =>
    `local f = assert(io.open('${root}big.bin', 'rb')) local s = f:read('*a') f:close() return #s`],
  ['io.lines over 100,000 lines', 1.5, (root) =>
    `local n = 0 for l in io.lines('${root}lines.txt') do n = n + 1 end return n`],
  ['require of 100 small modules', 1.5, (root) =>
    `package.path = '${root}mods/?.lua'
     for i = 1, ${MODULES} do package.loaded['m' .. i] = nil end
     local sum = 0 for i = 1, ${MODULES} do sum = sum + require('m' .. i) end return sum`],
];

function mountFigures(object, dir) {
  return MOUNT_SIZES.map((count) => {
    const source = path.join(dir, `files-${count}`);
    const files = {};
    for (let i = 0; i < count; i++) files[`d${i % 100}/f${i}.txt`] = `${i}\n`;
    writeTree(source, files);
    const image = buildImage(source, path.join(dir, `files-${count}.img`));
    fs.rmSync(source, { recursive: true, force: true });
    const ms = timed(() => {
      object.mount(image, '/many');
      object.umount('/many');
    }, MOUNT_SAMPLES);
    return [`mount and umount of an image of ${count.toLocaleString('en-US')} files`, ms];
  });
}

function main() {
  const dir = scratch();
  const object = luahost.new(paths.runtimePath);
  try {
    const image = workTree(dir);
    object.mount(image, '/bench');
    process.chdir(dir);
    const rows = WORKLOADS.map(([name, target, script]) => {
      const [fromImage, disk] = timedInTurns(() => object.dostring(script('/bench/')),
        () => object.dostring(script('tree/')));
      const ratio = fromImage / disk;
      const verdict = ratio <= target ? 'met' : 'MISSED';
      return `| ${name} | ${fromImage.toFixed(2)} ms | ${disk.toFixed(2)} ms | ${ratio.toFixed(2)}× | ≤ ${target}× ${verdict} |`;
    });
    object.umount('/bench');
    // A mount reads the whole image into memory of its own: its cost grows
    // with the image's bytes, not only with its headers.
    const mebibytes = fs.statSync(image).size / (1024 * 1024);
    const whole = timed(() => {
      object.mount(image, '/bench');
      object.umount('/bench');
    }, MOUNT_SAMPLES);
    const mounts = [...mountFigures(object, dir),
      [`mount and umount of the ${mebibytes.toFixed(1)} MiB image of the reads above`, whole]]
      .map(([name, ms]) => `| ${name} | ${ms.toFixed(2)} ms | – | – | – |`);
    console.log(`Virtual file system, ${process.platform}-${process.arch}, medians of ${SAMPLES} runs (mounts: ${MOUNT_SAMPLES})\n`);
    console.log('| workload | image | disk | image / disk | target |');
    console.log('| --- | --- | --- | --- | --- |');
    for (const line of [...rows, ...mounts]) console.log(line);
  } finally {
    object.free();
    process.chdir(__dirname);
    fs.rmSync(dir, { recursive: true, force: true });
  }
}

main();
