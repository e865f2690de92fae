'use strict';
// Loading a runtime library and binding its 26 entry points.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { Worker } = require('node:worker_threads');
const paths = require('../../test/support/paths');

const luahost = require(paths.luahostPath);

const NO_SUCH_FILE = { name: 'Error', message: 'No such file or directory' };

test('the reference runtime binds', () => {
  const object = luahost.new(paths.runtimePath);
  assert.equal(object.constructor.name, 'LuaObject');
  object.free();
});

test('unusable libraries are refused with "No such file or directory"', () => {
  const cases = [
    ['the empty path', ''],
    ['a missing file', path.join(paths.fixtureDir, 'does-not-exist' + paths.libraryExtension)],
    ['a file that is not a library', __filename],
    ['a directory', paths.fixtureDir],
    ['a path that starts with NUL', '\0' + paths.runtimePath],
    ['lacking mountROMFS (first extension)', paths.fixturePath('no-mountROMFS')],
    ['lacking initVROOTUnicode, which nothing calls', paths.fixturePath('no-initVROOTUnicode')],
    ['lacking luaL_error (looked up 17th)', paths.fixturePath('no-luaL_error')],
    ['lacking luaL_register (looked up last)', paths.fixturePath('no-luaL_register')],
  ];
  for (const [label, file] of cases) {
    assert.throws(() => luahost.new(file), NO_SUCH_FILE, label);
  }
});

test('an embedded NUL ends the path', () => {
  luahost.new(paths.runtimePath + '\0' + 'ignored-suffix').free();
});

// Copies of the runtime at paths of an exact UTF-16 length, built from a
// directory prefix, padding and the library extension.
function runtimeCopyOfLength(dir, units, fill) {
  const base = dir + path.sep;
  const fillUnits = fill.length;  // UTF-16 units of one fill piece
  const extension = paths.libraryExtension;
  let name = '';
  while (base.length + name.length + extension.length + fillUnits <= units) name += fill;
  while (base.length + name.length + extension.length < units) name += 'a';
  const file = base + name + extension;
  assert.equal(file.length, units);
  fs.copyFileSync(paths.runtimePath, file);
  return file;
}

test('a path may have 259 UTF-16 units, not 260, astral characters counting two', (t) => {
  const root = fs.mkdtempSync(path.join(fs.realpathSync(os.tmpdir()), 'luahost-path-'));
  t.after(() => fs.rmSync(root, { recursive: true, force: true }));
  // Keep every path component short enough for any file system.
  let dir = root;
  while (dir.length < 150) {
    dir = path.join(dir, 'd'.repeat(Math.min(60, 150 - dir.length)));
  }
  fs.mkdirSync(dir, { recursive: true });

  for (const [label, fill] of [['ASCII', 'x'], ['outside the BMP', '\u{1F600}']]) {
    const ok = runtimeCopyOfLength(dir, 259, fill);
    luahost.new(ok).free();
    const tooLong = runtimeCopyOfLength(dir, 260, fill);
    assert.throws(() => luahost.new(tooLong), NO_SUCH_FILE, label);
  }
});

test('objects are constructed in a Worker and in the main thread at once', async () => {
  const main = luahost.new(paths.runtimePath);
  const worker = new Worker(`
    const { parentPort, workerData } = require('node:worker_threads');
    const luahost = require(workerData.addon);
    const object = luahost.new(workerData.runtime);
    let refused = '';
    try { luahost.new(''); } catch (e) { refused = e.message; }
    parentPort.postMessage({ name: object.constructor.name, refused });
    object.free();
  `, { eval: true, workerData: { addon: paths.luahostPath, runtime: paths.runtimePath } });
  const [reply] = await Promise.all([
    new Promise((resolve, reject) => { worker.once('message', resolve); worker.once('error', reject); }),
    new Promise((resolve) => worker.once('exit', resolve)),
  ]);
  assert.deepEqual(reply, { name: 'LuaObject', refused: 'No such file or directory' });
  // The main thread's class is its own, still usable after the Worker is gone.
  const second = luahost.new(paths.runtimePath);
  assert.equal(second.constructor, main.constructor);
  second.free();
  main.free();
});
