'use strict';
// What a hostile script, or a host that changes files under a session, must
// not reach: a mount's bytes changing or vanishing when its image file does,
// an error that tells what lies outside the root, a file under the root that
// is not a regular file or a folder, and the process's standard streams.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { spawn } = require('node:child_process');
const paths = require('../../test/support/paths');
const { freshRuntimeObject, luaString, text } = require('../../test/support/scratch');
const { scratchDir, writeTree, buildImage } = require('../../test/support/romfs-image');
const { runLinuxShell, toUnixPath } = require('../../test/support/linux-shell');

const EACCES = 13;
const EBADF = 9;
// Larger than a page, so that reads reach past whatever a shrunk file keeps.
const BIG = Buffer.alloc(256 * 1024, 'the image as it was mounted\n');
const SMALL = 'small file\n';

// Lua: reads `name` whole, or returns the failure.
const readAll = (name) => `local f, m = io.open(${luaString(name)}, 'rb')
  if not f then return 'error ' .. m end local s = f:read('*a') f:close() return s`;

test('a mount serves what it validated, whatever happens to its image file', async (t) => {
  const dir = scratchDir(t);
  writeTree(path.join(dir, 'tree'), { 'big.bin': BIG, 'small.txt': SMALL, 'mod.lua': 'return "from the image"' });
  const pristine = buildImage(path.join(dir, 'tree'), path.join(dir, 'pristine.img'));
  const other = fs.readFileSync(pristine).map((byte) => byte ^ 0x5a);
  // [label, what changes the file (image path, object)]
  const changes = [
    ['the host truncates it to nothing', (image) => fs.truncateSync(image, 0)],
    ['the host truncates it to its first page', (image) => fs.truncateSync(image, 4096)],
    ['the host rewrites it in place', (image) => fs.writeFileSync(image, other)],
    ['the host replaces it', (image) => { fs.rmSync(image); fs.writeFileSync(image, 'not an image'); }],
    ['a confined script opens it with "w" inside its root', (image, object) => {
      object.vroot(path.dirname(image));
      const written = text(object.dostring(`local f = assert(io.open(${luaString(path.basename(image))}, 'w'))
        f:write('overwritten') f:close() return 'done'`));
      assert.equal(written, 'done');
    }],
  ];
  for (const [label, change] of changes) {
    await t.test(label, (t) => {
      const image = path.join(scratchDir(t), 'mounted.img');
      fs.copyFileSync(pristine, image);
      const object = freshRuntimeObject(t);
      object.mount(image, '/m');
      // One file opened before the change, read after it; others opened after.
      object.dostring("early = assert(io.open('/m/big.bin', 'rb')) early:read(10)");
      change(image, object);
      assert.equal(text(object.dostring("local s = early:read('*a') early:close() return #s")), BIG.length - 10);
      assert.equal(text(object.dostring(readAll('/m/big.bin'))), BIG.toString());
      assert.equal(text(object.dostring(readAll('/m/small.txt'))), SMALL);
      assert.equal(text(object.dostring("return dofile('/m/mod.lua')")), 'from the image');
      object.umount('/m');
    });
  }
});

// A scratch folder, for entries that the Linux shell makes: before the folder
// goes, the shell removes the `made` ones (node.exe under Wine cannot remove
// a link or a fifo) and opens up the `locked` folders.
function dirWithShellMades(t, made, locked = []) {
  let dir = null;
  const unix = (name) => `'${toUnixPath(path.join(dir, name))}'`;
  // Registered before the folder's own removal, so that it runs first.
  t.after(() => dir && fs.existsSync(dir) &&
    runLinuxShell(dir, [...locked.map((name) => `chmod 755 ${unix(name)}`), `rm -f ${made.map(unix).join(' ')}`]
      .join('; ')));
  dir = scratchDir(t, 'luahost-confinement-');
  return dir;
}

// A root next to a folder outside it, and links in the root that lead there
// (under Wine made by the Linux side, as node.exe there makes none).
function linkedTree(t) {
  const dir = dirWithShellMades(t, ['root/absolute', 'root/relative', 'root/absolute-inside'], ['outside/sub']);
  const root = path.join(dir, 'root');
  const outside = path.join(dir, 'outside');
  writeTree(root, { 'inside.txt': 'inside\n', 'mod.lua': 'return "inside"' });
  writeTree(outside, { 'present.txt': 'outside\n', 'sub/x': 'hidden\n', 'x.lua': 'return "outside"' });
  const unix = (p) => `'${toUnixPath(p)}'`;
  const made = runLinuxShell(dir, [
    `chmod 000 ${unix(path.join(outside, 'sub'))}`,
    `ln -s ${unix(outside)} ${unix(path.join(root, 'absolute'))}`,
    `ln -s ../outside ${unix(path.join(root, 'relative'))}`,
    `ln -s ${unix(path.join(root, 'inside.txt'))} ${unix(path.join(root, 'absolute-inside'))}`,
  ].join(' && '));
  const links = made.status === 0 && fs.existsSync(path.join(root, 'relative', 'present.txt'));
  return { root, outside, links };
}

// A LuaObject on a copy of `library` of its own (see scratch.js's freshRuntime).
function objectOn(t, library) {
  const dir = fs.mkdtempSync(path.join(fs.realpathSync(os.tmpdir()), 'luahost-runtime-copy-'));
  const copy = path.join(dir, path.basename(library));
  fs.copyFileSync(library, copy);
  const object = require(paths.luahostPath).new(copy);
  // The library is unloaded with its last object, and only then can go.
  t.after(() => {
    object.free();
    fs.rmSync(dir, { recursive: true, force: true });
  });
  return object;
}

// [operation, Lua that tries it on the path `p` and returns what it gave]
const OPERATIONS = [
  ['open "r"', "return table.concat({ select(2, io.open(p, 'r')) }, ' ')"],
  ['open "r+"', "return table.concat({ select(2, io.open(p, 'r+')) }, ' ')"],
  ['open "w"', "return table.concat({ select(2, io.open(p, 'w')) }, ' ')"],
  ['open "w+"', "return table.concat({ select(2, io.open(p, 'w+')) }, ' ')"],
  ['open "a"', "return table.concat({ select(2, io.open(p, 'a')) }, ' ')"],
  ['io.lines', 'return select(2, pcall(io.lines, p))'],
  ['os.remove', 'return table.concat({ select(2, os.remove(p)) }, \' \')'],
  ['os.rename from', "return table.concat({ select(2, os.rename(p, 'renamed.txt')) }, ' ')"],
  ['os.rename to', "return table.concat({ select(2, os.rename('inside.txt', p)) }, ' ')"],
  ['loadfile', 'return select(2, loadfile(p))'],
  ['dofile', 'return select(2, pcall(dofile, p))'],
  ['require', "package.path = p .. '/?.lua' return select(2, pcall(require, 'x'))"],
];

// What each operation gives for each name, with the name itself taken out.
function outcomes(object, names, operations = OPERATIONS) {
  const table = {};
  for (const [operation, chunk] of operations) {
    table[operation] = names.map((name) => text(object.dostring(`local p = ${luaString(name)} ${chunk}`))
      .split(name).join('<path>'));
  }
  return table;
}

// The reference runtime, and one that resolves names as a kernel without
// openat2 does, where only the checks after opening apply.
const RESOLVERS = [
  ['the reference runtime', paths.runtimePath],
  ['names resolved as usual', paths.fixturePath('without-openat2')],
];

test('a path that would leave the root gets one error, whatever lies outside', async (t) => {
  for (const [label, library] of RESOLVERS) {
    await t.test(label, (t) => {
      const { root, outside, links } = linkedTree(t);
      if (!links) return t.skip('no links on this file system');
      const object = objectOn(t, library);
      object.vroot(root);
      const before = fs.readdirSync(outside).sort();
      // A missing name, a folder that cannot be searched, a file taken for a
      // folder, a file that exists.
      for (const link of ['absolute', 'relative']) {
        const names = [`/${link}/missing/x`, `/${link}/sub/x`, `/${link}/present.txt/x`, `/${link}/x.lua`];
        const table = outcomes(object, names);
        for (const [operation, results] of Object.entries(table)) {
          assert.equal(new Set(results).size, 1, `${link}: ${operation} told names apart: ${results.join(' | ')}`);
        }
        assert.equal(table['open "r"'][0], `<path>: Permission denied ${EACCES}`, link);
        assert.equal(table['open "w"'][0], `<path>: Permission denied ${EACCES}`, link);
        assert.equal(table.loadfile[0], 'cannot open <path>: Permission denied', link);
      }
      assert.deepEqual(fs.readdirSync(outside).sort(), before, 'nothing changed outside');
      assert.equal(fs.readFileSync(path.join(root, 'inside.txt'), 'utf8'), 'inside\n', 'nothing renamed inside');
    });
  }
});

test('where the kernel resolves below the root, an absolute link is refused even into the root', (t) => {
  if (process.platform !== 'linux') return t.skip('only Linux resolves names below the root');
  const { root, links } = linkedTree(t);
  if (!links) return t.skip('no links on this file system');
  const object = freshRuntimeObject(t);
  object.vroot(root);
  assert.equal(text(object.dostring(readAll('absolute-inside'))), 'error absolute-inside: Permission denied');
});

// Makes a fifo (and, where it can, a socket) in `dir`; false where it cannot.
async function specialFiles(t, dir) {
  const made = { fifo: false, socket: null };
  if (paths.isWindows) {
    // node.exe cannot make a fifo; the Linux side can, and Wine opens it.
    made.fifo = runLinuxShell(path.dirname(dir), `mkfifo '${toUnixPath(path.join(dir, 'fifo'))}'`).status === 0;
    return made;
  }
  made.fifo = runLinuxShell(dir, `mkfifo '${path.join(dir, 'fifo')}'`).status === 0;
  const server = require('node:net').createServer();
  await new Promise((resolve) => server.listen(path.join(dir, 'socket'), resolve));
  t.after(() => server.close());
  made.socket = server;
  return made;
}

test('under a root only regular files and folders open: a fifo or a socket is refused at once', async (t) => {
  const dir = dirWithShellMades(t, ['fifo']);
  const made = await specialFiles(t, dir);
  if (!made.fifo) return t.skip('no fifo can be made here');
  const object = freshRuntimeObject(t);
  object.vroot(dir);
  const names = made.socket ? ['fifo', 'socket'] : ['fifo'];
  for (const name of names) {
    // Those that open the name, not those that would remove or rename it.
    const table = outcomes(object, [name], OPERATIONS.filter(([operation]) => !operation.startsWith('os.')));
    const refused = `<path>: Permission denied ${EACCES}`;
    for (const operation of ['open "r"', 'open "r+"', 'open "w"', 'open "a"']) {
      assert.equal(table[operation][0], refused, `${name}: ${operation}`);
    }
    assert.equal(table['io.lines'][0], `bad argument #1 to '?' (<path>: Permission denied)`, name);
    assert.equal(table.loadfile[0], 'cannot open <path>: Permission denied', name);
    assert.equal(table.dofile[0], 'cannot open <path>: Permission denied', name);
    const required = text(object.dostring(`package.path = '/?' return tostring(pcall(require, ${luaString(name)}))`));
    assert.equal(required, 'false', `${name}: require`);
  }
  // A folder still opens as stock's fopen opens one; a regular file reads.
  fs.writeFileSync(path.join(dir, 'plain.txt'), 'plain\n');
  assert.equal(text(object.dostring(readAll('plain.txt'))), 'plain\n');
});

// Runs children/standard-streams.js with its standard input held open and
// never written (or, in an open session, given one line) and its standard
// output never read (or read to the end); what the child wrote, or null when
// it had not ended within the bound.
function runStreamsChild(session, root) {
  const resultFile = path.join(root, 'result.json');
  const child = spawn(process.execPath, [path.join(__dirname, 'children', 'standard-streams.js'), session, root,
    resultFile], { stdio: ['pipe', 'pipe', 'pipe'] });
  let output = '';
  if (session === 'open') {
    child.stdin.write('the line from the parent\n');
    child.stdout.on('data', (chunk) => { output += chunk; });
  }
  return new Promise((resolve, reject) => {
    // Far longer than the chunks take; a child that waits on a stream never ends.
    const timer = setTimeout(() => child.kill('SIGKILL'), 60000);
    child.once('error', reject);
    child.once('exit', (code, signal) => {
      clearTimeout(timer);
      child.stdin.destroy();
      const result = fs.existsSync(resultFile) ? JSON.parse(fs.readFileSync(resultFile, 'utf8')) : null;
      resolve({ code, signal, result, output });
    });
  });
}

// The child's own writes go through the C library, which writes to a pipe
// under Wine too (node.exe's console does not).
test('a sandboxed session reads its standard input as empty and writes nothing to the standard streams',
  async (t) => {
    const { code, signal, result } = await runStreamsChild('sandboxed', scratchDir(t));
    assert.equal(signal, null, 'the child waited on a standard stream and was killed');
    assert.equal(code, 0);
    const refused = (stream) => `${stream} is not available in a sandboxed session`;
    const expected = {
      'io.read()': 'nil',
      'io.read("*a")': '""',
      'io.read(0)': 'nil',
      'io.lines()': '0',
      'io.stdin:read(1)': 'nil',
      'io.stdin:lines()': '0',
      'dofile()': '0',
      'loadfile()': 'function 0',
      'io.write': `nil ${refused('standard output')} ${EBADF}`,
      'io.stdout:write': `nil ${refused('standard output')} ${EBADF}`,
      'io.stderr:write': `nil ${refused('standard error')} ${EBADF}`,
      'print': 'ended',
      'io.stdout:flush()': `nil ${refused('standard output')} ${EBADF}`,
      'io.stdout:seek()': `${refused('standard output')} ${EBADF}`,
      'io.stdout:setvbuf()': `${refused('standard output')} ${EBADF}`,
    };
    assert.deepEqual(result, { early: expected, late: expected }, 'a state from before the root, and one after');
  });

test('an open session reads and writes the standard streams as stock Lua does', async (t) => {
  const { code, result, output } = await runStreamsChild('open', scratchDir(t));
  assert.equal(code, 0);
  assert.deepEqual(result.early, { 'io.read()': 'the line from the parent', 'io.write': 'true', 'print': 'ended' });
  assert.equal(output, 'written by io.write\nwritten by\tprint\n');
});
