'use strict';
// The reference runtime's session as its scripts see it through `system`:
// what mount, umount, vroot and reset did, the score, and system.shutdown.
const test = require('node:test');
const assert = require('node:assert/strict');
const { spawnSync } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const paths = require('../../test/support/paths');

const luahost = require(paths.luahostPath);

const text = (value) => (value instanceof ArrayBuffer ? Buffer.from(value).toString('utf8') : value);

// The session in one script: mounts as "point=image" lines, the root, the score.
function session(object) {
  return {
    mounts: text(object.dostring(`local lines = {}
      for i, m in ipairs(system.mounts()) do lines[i] = m.point .. '=' .. m.image end
      return table.concat(lines, '\\n')`)),
    vroot: text(object.dostring('return system.vroot()')),
    // As text: numbers reach JavaScript truncated to integers.
    score: text(object.dostring('return tostring(system.score())')),
  };
}

function tempDir(t) {
  const dir = fs.mkdtempSync(path.join(fs.realpathSync(os.tmpdir()), 'luahost-runtime-'));
  t.after(() => fs.rmSync(dir, { recursive: true, force: true }));
  return dir;
}

function runtimeObject(t) {
  const object = luahost.new(paths.runtimePath);
  t.after(() => object.free());
  return object;
}

test('a new session has no mounts, no virtual root and a score of 0', (t) => {
  assert.deepEqual(session(runtimeObject(t)), { mounts: '', vroot: undefined, score: '0' });
});

const OUTER = paths.imagePath('outer');
// How a failed mount or umount throws.
const NO_SUCH_FILE = { message: 'No such file or directory' };

test('scripts see the mounts in the order made, with the exact image texts', (t) => {
  const dir = tempDir(t);
  const image = path.join(dir, '\u00e4 \u20ac \u{1F600}.img');
  fs.copyFileSync(paths.imagePath('inner'), image);
  const object = runtimeObject(t);
  object.mount(image, '/b\u00fc');
  object.mount(OUTER, '/a');
  assert.equal(session(object).mounts, `/b\u00fc=${image}\n/a=${OUTER}`);
  object.umount('/b\u00fc');
  assert.equal(session(object).mounts, `/a=${OUTER}`);
  object.umount('/a');
});

test('mount points are normalized: any spelling of a point names it', (t) => {
  const object = runtimeObject(t);
  // [point as given, as scripts see it, another spelling that unmounts it]
  const spellings = [
    ['/data/', '/data', '/data/.'],
    ['//x//y/./z', '/x/y/z', '/x/q/../y/z/'],
    ['/../up', '/up', '/up/'],
    ['/', '/', '/..'],
  ];
  for (const [given, shown, other] of spellings) {
    object.mount(OUTER, given);
    assert.equal(session(object).mounts, `${shown}=${OUTER}`, given);
    assert.throws(() => object.mount(OUTER, other), NO_SUCH_FILE, `${given}: the point is taken`);
    object.umount(other);
    assert.equal(session(object).mounts, '', `${given}: unmounted as ${other}`);
  }
  for (const relative of ['', 'data', './data', 'a/b']) {
    assert.throws(() => object.mount(OUTER, relative), NO_SUCH_FILE, `relative point ${JSON.stringify(relative)}`);
  }
});

test('the virtual root must be an existing directory; a refused one keeps the last', (t) => {
  const dir = tempDir(t);
  const unicodeDir = path.join(dir, '\u00fc\u{1F600}');
  fs.mkdirSync(unicodeDir);
  const object = runtimeObject(t);
  object.vroot(dir);
  assert.equal(session(object).vroot, dir);
  object.vroot(unicodeDir);
  assert.equal(session(object).vroot, unicodeDir);
  // Refused by the runtime, yet vroot itself succeeds.
  for (const refused of ['', path.join(dir, 'missing'), __filename]) {
    assert.equal(object.vroot(refused), undefined);
    assert.equal(session(object).vroot, unicodeDir, JSON.stringify(refused));
  }
});

test('scripts add to the score and reset sets it back to 0', (t) => {
  const object = runtimeObject(t);
  assert.equal(text(object.dostring('return tostring(system.addscore(2.5))')), '2.5');
  assert.equal(text(object.dostring('return tostring(system.addscore(-1))')), '1.5');
  assert.equal(object.dostring("return (pcall(system.addscore, 'x'))"), false);
  assert.equal(session(object).score, '1.5', 'a refused amount adds nothing');
  assert.equal(object.reset(), undefined);
  assert.equal(session(object).score, '0');
});

test('system.shutdown, run by close, unmounts everything and forgets the root; the score stays', (t) => {
  const object = runtimeObject(t);
  object.mount(OUTER, '/a');
  object.vroot(__dirname);
  object.dostring('system.addscore(3)');
  object.close();
  assert.deepEqual(session(object), { mounts: '', vroot: undefined, score: '3' });
  // The points are free again.
  object.mount(OUTER, '/a');
  object.umount('/a');
});

test('every object of one loaded library shares its session', (t) => {
  const first = runtimeObject(t);
  const second = runtimeObject(t);
  first.mount(OUTER, '/shared');
  first.dostring('system.addscore(4)');
  assert.deepEqual(session(second), { mounts: `/shared=${OUTER}`, vroot: undefined, score: '4' });
  second.umount('/shared');
  assert.equal(session(first).mounts, '');
});

test('initVROOTUnicode takes UTF-16 text to the same rules', async (t) => {
  const dir = tempDir(t);
  // The helper builds its UTF-16 path from an ASCII directory.
  if (!/^[\x20-\x7e]+$/.test(dir)) return t.skip('the temporary directory is not ASCII');
  fs.mkdirSync(path.join(dir, '\u00fc\u{1F600}'));
  // The kit's runtimes write their UTF-8 with the same code; having no
  // `system` to show the root, they are judged by what they return.
  const runtimes = [
    ['the reference runtime', paths.runtimePath, []],
    ["the kit's, from the Lua sources", paths.fixturePath('kit-lua-source'), ['--results-only']],
    ["the kit's, over the system's liblua5.1", paths.fixturePath('kit-system-lua'), ['--results-only'],
      paths.isWindows && "Debian's liblua5.1 is a Linux library"],
  ];
  for (const [name, runtime, options, skip] of runtimes) {
    await t.test(name, { skip }, () => {
      const run = spawnSync(paths.nativeToolPath('vroot_unicode'), [runtime, dir, ...options],
        { stdio: 'ignore' });
      assert.equal(run.error, undefined);
      assert.equal(run.status, 0, 'the exit code names the failed check (see vroot_unicode.c)');
    });
  }
});

test('system.mounts() holds when a __gc handler unmounts while it pushes', (t) => {
  const object = runtimeObject(t);
  const image = paths.imagePath('inner');
  // Long points, so that each push allocates and lets the collector run.
  const points = Array.from({ length: 40 }, (_, i) => `/${'p'.repeat(200)}${i}`);
  globalThis.remountForGcTest = () => {
    for (const point of points) {
      try { object.mount(image, point); } catch {}
    }
  };
  globalThis.unmountForGcTest = () => {
    for (const point of points) {
      try { object.umount(point); } catch {}
    }
  };
  t.after(() => {
    delete globalThis.remountForGcTest;
    delete globalThis.unmountForGcTest;
  });
  // A collector that runs a step at every allocation finalizes the proxies
  // while system.mounts() pushes; `during` counts the handlers that ran there.
  const result = text(object.dostring(`
    collectgarbage('setpause', 0)
    collectgarbage('setstepmul', 1000)
    local inside, during = false, 0
    local function armed()
      local p = newproxy(true)
      getmetatable(p).__gc = function()
        if inside then during = during + 1 end
        _luajs('unmountForGcTest()')
      end
    end
    local seen = {}
    for round = 1, 30 do
      _luajs('remountForGcTest()')
      -- A cycle starts with the next allocation and ends within the pushes.
      collectgarbage('collect')
      armed()
      inside = true
      local mounts = system.mounts()
      inside = false
      for _, m in ipairs(mounts) do assert(#m.point == 202 or #m.point == 203, m.point) end
      seen[#seen + 1] = #mounts
    end
    collectgarbage('setpause', 200)
    return during .. ':' .. table.concat(seen, ',')`));
  const [during, lengths] = result.split(':');
  assert.ok(Number(during) > 0, `no handler ran while system.mounts() pushed: ${result}`);
  // Each copy is whole, taken before or after the unmount, never in between.
  for (const count of lengths.split(',').map(Number)) {
    assert.ok(count === 0 || count === points.length, lengths);
  }
  globalThis.unmountForGcTest();
});
