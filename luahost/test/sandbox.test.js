'use strict';
// The reference runtime's sandbox as scripts meet it through io.open,
// os.remove and os.rename: files inside a virtual root work, nothing reaches
// outside it, and once a root is asked for the session stays confined.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const paths = require('../../test/support/paths');
const { scratchDir, freshRuntimeObject, luaString, text } = require('../../test/support/scratch');

const EACCES = 13;
const SECRET = 'outside the root\n';

// root/ with inside.txt, next to outside/ with secret.txt, and links from the
// root to the outside where the platform lets the test make them.
function sandboxTree(t) {
  const dir = scratchDir(t);
  const root = path.join(dir, 'root');
  const outside = path.join(dir, 'outside');
  fs.mkdirSync(path.join(root, 'sub'), { recursive: true });
  fs.mkdirSync(outside);
  fs.writeFileSync(path.join(root, 'inside.txt'), 'inside\n');
  fs.writeFileSync(path.join(outside, 'secret.txt'), SECRET);
  const links = {
    'link-file': tryLink(path.join(outside, 'secret.txt'), path.join(root, 'link-file'), 'file'),
    'link-dir': tryLink(outside, path.join(root, 'link-dir'), 'junction'),
  };
  return { root, outside, links };
}

// Whether the link was made and leads where it should (Wine makes none).
function tryLink(target, link, type) {
  try {
    fs.symlinkSync(target, link, type);
    return fs.realpathSync(link) === fs.realpathSync(path.resolve(path.dirname(link), target));
  } catch {
    return false;
  }
}

// What the outside directory holds, to show that nothing changed there.
const snapshot = (dir) => fs.readdirSync(dir).sort().map((name) => [name, fs.readFileSync(path.join(dir, name), 'utf8')]);

// Runs one operation in the script and returns {ok, text, code}.
function attempt(object, operation, name) {
  const n = luaString(name);
  const chunks = {
    read: `local f, m, c = io.open(${n}, 'rb') if not f then return m .. '|' .. c end
           local s = f:read('*a') f:close() return 'ok|' .. s`,
    write: `local f, m, c = io.open(${n}, 'wb') if not f then return m .. '|' .. c end
            f:write('written') f:close() return 'ok|'`,
    append: `local f, m, c = io.open(${n}, 'ab') if not f then return m .. '|' .. c end
             f:write('+more') f:close() return 'ok|'`,
    remove: `local ok, m, c = os.remove(${n}) if not ok then return m .. '|' .. c end return 'ok|'`,
    rename: `local ok, m, c = os.rename('inside.txt', ${n}) if not ok then return m .. '|' .. c end
             return 'ok|'`,
    renameFrom: `local ok, m, c = os.rename(${n}, 'taken.txt') if not ok then return m .. '|' .. c end
                 return 'ok|'`,
  };
  const result = text(object.dostring(chunks[operation]));
  const bar = result.lastIndexOf('|');
  if (result.startsWith('ok|')) return { ok: true, text: result.slice(3) };
  return { ok: false, message: result.slice(0, bar), code: Number(result.slice(bar + 1)) };
}

const WINDOWS_ONLY = 'a name that Windows alone gives a meaning of its own';

test('files inside the virtual root are written, read, renamed and removed', (t) => {
  const { root } = sandboxTree(t);
  const object = freshRuntimeObject(t);
  object.vroot(root);
  const cases = [
    // [operation, path, expected text read back or undefined]
    ['write', 'new.txt'],
    ['read', '/new.txt', 'written'],
    ['append', 'sub/../new.txt'],
    ['read', 'new.txt', 'written+more'],
    ['write', '/sub/caf\u00e9 \u20ac\u{1F600}.txt'],
    ['read', 'sub//./caf\u00e9 \u20ac\u{1F600}.txt', 'written'],
    ['read', '../../inside.txt', 'inside\n'],
    ['remove', 'new.txt'],
    ['rename', '/sub/moved.txt'],
    ['read', 'sub/moved.txt', 'inside\n'],
  ];
  for (const [operation, name, expected] of cases) {
    const result = attempt(object, operation, name);
    assert.equal(result.ok, true, `${operation} ${name}: ${result.message}`);
    if (expected !== undefined) assert.equal(result.text, expected, `${operation} ${name}`);
  }
  assert.equal(fs.existsSync(path.join(root, 'new.txt')), false);
  assert.equal(fs.readFileSync(path.join(root, 'sub', 'caf\u00e9 \u20ac\u{1F600}.txt'), 'utf8'), 'written');
  assert.equal(fs.readFileSync(path.join(root, 'sub', 'moved.txt'), 'utf8'), 'inside\n');
});

test('no path escapes the virtual root, for any operation', (t) => {
  const { root, outside, links } = sandboxTree(t);
  const object = freshRuntimeObject(t);
  object.vroot(root);
  const secretPath = path.join(outside, 'secret.txt');
  // [label, path, errno the sandbox must give (undefined: any failure), skip reason,
  //  operations (default: all)]
  const escapes = [
    ['.. past the top', '../outside/secret.txt'],
    ['.. past the top, deeper', 'sub/../../../outside/secret.txt'],
    ['an absolute host path', secretPath],
    // Removing or renaming the link itself is fine: the link is inside.
    ['a link to a file outside', 'link-file', EACCES, !links['link-file'] && 'no links on this file system',
      ['read', 'write', 'append']],
    ['a link to a directory outside', 'link-dir/secret.txt', EACCES, !links['link-dir'] && 'no links on this file system'],
    ['a drive letter', 'C:/secret.txt', EACCES, !paths.isWindows && WINDOWS_ONLY],
    ['a drive-relative path', 'C:secret.txt', EACCES, !paths.isWindows && WINDOWS_ONLY],
    ['a UNC path', '//server/share/secret.txt', EACCES, !paths.isWindows && WINDOWS_ONLY],
    ['a device path', '\\\\?\\' + secretPath, EACCES, !paths.isWindows && WINDOWS_ONLY],
    ['a device namespace path', '\\\\.\\NUL', EACCES, !paths.isWindows && WINDOWS_ONLY],
    ['a reserved device name', 'sub/CON', EACCES, !paths.isWindows && WINDOWS_ONLY],
    ['a reserved name with an extension', 'aux.txt', EACCES, !paths.isWindows && WINDOWS_ONLY],
    ['a numbered port in any case', 'Com1.log', EACCES, !paths.isWindows && WINDOWS_ONLY],
    ['an alternate data stream', 'inside.txt:hidden', EACCES, !paths.isWindows && WINDOWS_ONLY],
    ['a trailing dot', 'inside.txt.', EACCES, !paths.isWindows && WINDOWS_ONLY],
    ['a trailing space', 'inside.txt ', EACCES, !paths.isWindows && WINDOWS_ONLY],
  ];
  const before = snapshot(outside);
  const all = ['read', 'write', 'append', 'remove', 'rename', 'renameFrom'];
  for (const [label, name, code, skip, operations = all] of escapes) {
    if (skip) {
      t.diagnostic(`skipped ${label}: ${skip}`);
      continue;
    }
    for (const operation of operations) {
      const result = attempt(object, operation, name);
      assert.equal(result.ok, false, `${label}: ${operation} ${name} succeeded`);
      if (code !== undefined) assert.equal(result.code, code, `${label}: ${operation}: ${result.message}`);
      // As in stock Lua, os.rename names its first path.
      const named = operation === 'rename' ? 'inside.txt' : name;
      assert.ok(result.message.startsWith(`${named}: `), `${label}: ${operation}: ${result.message}`);
      assert.ok(fs.existsSync(path.join(root, 'inside.txt')), `${label}: ${operation} moved inside.txt`);
    }
    assert.deepEqual(snapshot(outside), before, `${label}: the outside changed`);
  }
});

// Relative: an absolute target is refused wherever the kernel resolves names
// below the root, even one that lies inside it (confinement.test.js).
test('a link inside the root that stays inside works', (t) => {
  const { root } = sandboxTree(t);
  if (!tryLink(path.join('..', 'inside.txt'), path.join(root, 'sub', 'back'), 'file')) {
    return t.skip('no links on this file system');
  }
  const object = freshRuntimeObject(t);
  object.vroot(root);
  assert.deepEqual(attempt(object, 'read', 'sub/back'), { ok: true, text: 'inside\n' });
});

test('confinement is sticky: a refused root, shutdown and reloads', async (t) => {
  const { root, outside } = sandboxTree(t);
  const secretPath = path.join(outside, 'secret.txt');
  const missing = path.join(root, 'missing');

  await t.test('without a root the host file system is used as stock Lua does', (t) => {
    const object = freshRuntimeObject(t);
    assert.deepEqual(attempt(object, 'read', secretPath), { ok: true, text: SECRET });
  });

  await t.test('a refused root with none before confines to no directory at all', (t) => {
    const object = freshRuntimeObject(t);
    object.vroot(missing);
    assert.equal(object.dostring('return system.vroot()'), undefined);
    for (const name of [secretPath, 'inside.txt', '/']) {
      const result = attempt(object, 'read', name);
      assert.equal(result.ok, false, name);
      assert.equal(result.code, EACCES, name);
    }
    assert.equal(attempt(object, 'write', 'x.txt').code, EACCES);
  });

  await t.test('a refused root keeps the previous one', (t) => {
    const object = freshRuntimeObject(t);
    object.vroot(root);
    object.vroot(missing);
    object.vroot(secretPath);
    assert.deepEqual(attempt(object, 'read', '/inside.txt'), { ok: true, text: 'inside\n' });
  });

  await t.test('system.shutdown forgets the root but not the confinement', (t) => {
    const object = freshRuntimeObject(t);
    object.vroot(root);
    object.dostring('system.shutdown()');
    assert.equal(object.dostring('return system.vroot()'), undefined);
    assert.equal(attempt(object, 'read', secretPath).code, EACCES);
    assert.equal(attempt(object, 'read', 'inside.txt').code, EACCES);
    // close runs shutdown as well, and the next state is confined too.
    object.vroot(root);
    object.close();
    assert.equal(attempt(object, 'read', secretPath).code, EACCES);
  });
});

// Runs in a Worker: swaps `name` between a file inside the root and a link to
// the secret outside it, until told to stop.
const swapper = `
  const fs = require('node:fs');
  const { workerData } = require('node:worker_threads');
  const stop = new Int32Array(workerData.stop);
  const spare = workerData.name + '.spare';
  for (let i = 0; Atomics.load(stop, 0) === 0; i++) {
    try {
      if (i % 2 === 0) fs.symlinkSync(workerData.secret, spare);
      else fs.writeFileSync(spare, 'inside\\n');
      fs.renameSync(spare, workerData.name);
    } catch {}
  }
`;

test('a link swapped in while scripts open the name never reaches outside', async (t) => {
  const { root, outside, links } = sandboxTree(t);
  if (!links['link-file']) return t.skip('no links on this file system');
  const { Worker } = require('node:worker_threads');
  const object = freshRuntimeObject(t);
  object.vroot(root);
  const name = path.join(root, 'swapped');
  fs.writeFileSync(name, 'inside\n');
  const before = snapshot(outside);
  const stop = new SharedArrayBuffer(4);
  const worker = new Worker(swapper, {
    eval: true, workerData: { name, secret: path.join(outside, 'secret.txt'), stop },
  });
  const exited = new Promise((resolve, reject) => {
    worker.on('exit', resolve);
    worker.on('error', reject);
  });
  // Best effort: the swaps and the opens interleave as the scheduler lets them.
  const seen = text(object.dostring(`
    local seen = {}
    for i = 1, 2000 do
      local f = io.open('swapped', i % 2 == 0 and 'rb' or 'r+b')
      if f then
        local s = f:read('*a')
        seen[s] = true
        if i % 4 == 1 then f:seek('set') f:write('inside\\n') end
        f:close()
      end
    end
    local kinds = {}
    for s in pairs(seen) do kinds[#kinds + 1] = s end
    table.sort(kinds)
    return table.concat(kinds, '|')`));
  Atomics.store(new Int32Array(stop), 0, 1);
  assert.equal(await exited, 0);
  assert.ok(!seen.includes(SECRET.trim()), seen);
  assert.deepEqual(snapshot(outside), before);
});
