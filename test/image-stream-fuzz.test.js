'use strict';
// A bounded, seeded run of the image stream's libFuzzer target (built by the
// linux-asan preset): random reads and seeks on the same bytes through the
// stream that files in images read from and through stock Lua's reads on the
// C library's own stream over them. Any difference, crash, sanitizer report
// or leak fails the test.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { spawnSync } = require('node:child_process');
const paths = require('./support/paths');

const sanitized = process.env.LUAHOST_SANITIZED === '1';
const RUNS = 100000;
const SEED = 20261225;
const DICTIONARY = path.join(__dirname, '..', 'lua-runtime', 'fuzz', 'image_stream.dict');

// The target's operations (image_stream_fuzz.c): the low three bits choose,
// some take the next byte as their argument, and the high bit continues the
// previous call to read.
const op = {
  number: [0], line: [1], count: (n) => [2, n], all: [3], eof: [7],
  set: (at) => [4, at], cur: (at) => [5, at], end: (at) => [6, at], more: (ops) => [ops[0] | 0x80, ...ops.slice(1)],
};
const repeat = (times, ops) => Array.from({ length: times }, () => ops).flat();

// An input: how many operation bytes, the operations, the file's bytes.
function input(ops, bytes) {
  assert.ok(ops.length < 256);
  return Buffer.concat([Buffer.from([ops.length, ...ops]), Buffer.from(bytes, 'latin1')]);
}

// [name, operations, file]: the kinds of text that the reads treat apart,
// and the differences that the target has found (each ends with a read that
// shows where the one before stopped).
const SEEDS = [
  ['numbers', repeat(30, [...op.number, ...op.count(1)]),
    '  42 -3.5\n1e3 .5 5. 0x1F\t+7e-2 1e+ x 12abc -.5e1 inf infin x 0x 0xg nan 1.2.3 e5 --1 . nan(1) INFINITY -0'],
  ['lines', [...repeat(6, op.line), ...op.more(op.number), ...op.eof, ...op.all],
    'first\nsecond line\n\nab\0cd\nef\r\n12 last without newline'],
  ['long lines', [...repeat(4, op.line), ...op.set(0), ...op.count(200), ...op.more(op.line), ...op.all],
    `${'x'.repeat(9000)}\nshort\n${'y'.repeat(8191)}\n${'z'.repeat(8192)}`],
  ['seeks', [...op.end(128), ...op.count(5), ...op.cur(0), ...op.line, ...op.set(255), ...op.eof, ...op.set(254),
    ...op.eof, ...op.all], '0123456789\nabcdefghij\n'],
  ['an empty file', [...op.number, ...op.line, ...op.eof, ...op.count(3), ...op.all, ...op.end(0)], ''],
  ['"0x." takes no exponent', [...repeat(4, [...op.number, ...op.count(1)])], '0x.px 0x.p1 0X.P 0x.1p1'],
];

test('the image stream reads as C stdio reads, in a seeded fuzz run under ASan and UBSan', {
  skip: !sanitized && 'the fuzz target is built by the linux-asan preset only (LUAHOST_SANITIZED=1)',
}, (t) => {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'luahost-image-stream-fuzz-'));
  t.after(() => fs.rmSync(dir, { recursive: true, force: true }));
  const corpus = path.join(dir, 'corpus');
  fs.mkdirSync(corpus);
  SEEDS.forEach(([, ops, bytes], i) => fs.writeFileSync(path.join(corpus, `seed-${i}`), input(ops, bytes)));
  const log = path.join(dir, 'fuzz.log');
  const fd = fs.openSync(log, 'w');
  // The leg preloads gcc's sanitizer runtime into node; the target brings clang's.
  const env = { ...process.env, ASAN_OPTIONS: 'detect_leaks=1', UBSAN_OPTIONS: 'print_stacktrace=1' };
  delete env.LD_PRELOAD;
  const run = spawnSync(paths.nativeToolPath('image_stream_fuzz'), [
    `-runs=${RUNS}`, `-seed=${SEED}`, '-max_len=20000', '-timeout=20', '-rss_limit_mb=2048',
    `-dict=${DICTIONARY}`, `-artifact_prefix=${dir}${path.sep}`, corpus,
  ], { env, stdio: ['ignore', fd, fd], timeout: 240000 });
  fs.closeSync(fd);
  const output = fs.readFileSync(log, 'utf8');
  assert.equal(run.error, undefined);
  assert.equal(run.status, 0, output.slice(-4000));
  assert.match(output, new RegExp(`Done ${RUNS} runs`));
});
