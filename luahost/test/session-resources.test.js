'use strict';
// What a script holds outside the Lua allocator in the reference runtime: the
// files it opens (at most 256 at once in a session, and all closed with
// their state whatever the script did to their finalizer), their buffers,
// the copies that files in images are read from in text mode on Windows, and
// the path texts that the virtual file system copies.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const paths = require('../../test/support/paths');
const { freshRuntime, luaString, text } = require('../../test/support/scratch');
const { scratchDir, writeTree, buildImage } = require('../../test/support/romfs-image');

const luahost = require(paths.luahostPath);

const MAX_OPEN = 256;
const EMFILE = 24;
const ENOMEM = 12;
const ENAMETOOLONG = paths.isWindows ? 38 : 36;

// Each test opens its runtime before its folders: the hooks of a test run in
// the order they were added, and on Windows a folder cannot go while a state
// holds files in it or a mount its image.

// Opens files until the first failure, keeping them in the global `held`;
// returns how many were opened and the failure as 'message|code'.
function fill(object, opener) {
  return text(object.dostring(`held = held or {}
    local count = 0
    for i = 1, ${MAX_OPEN + 50} do
      local f, m, c = ${opener}
      if not f then return count .. ' ' .. m .. '|' .. c end
      held[#held + 1] = f
      count = count + 1
    end
    return count .. ' none'`));
}

test('a session holds at most 256 files open at once, whichever of its states opened them', (t) => {
  const { object: first, library } = freshRuntime(t);
  const dir = scratchDir(t);
  writeTree(path.join(dir, 'tree'), { 'a.txt': 'in the image\n' });
  first.mount(buildImage(path.join(dir, 'tree'), path.join(dir, 'tree.img')), '/img');
  const base = path.join(dir, 'file-');
  const open = (suffix) => `io.open(${luaString(base)} .. ${suffix}, 'w')`;
  const second = luahost.new(library);
  try {
    assert.equal(fill(first, open('i')), `${MAX_OPEN} ${base}${MAX_OPEN + 1}: Too many open files|${EMFILE}`);
    assert.equal(fill(second, open("'second'")), `0 ${base}second: Too many open files|${EMFILE}`,
      'the cap is the session\'s');
    assert.equal(fill(second, "io.open('/img/a.txt')"), `0 /img/a.txt: Too many open files|${EMFILE}`,
      'files in images count');
    assert.match(text(second.dostring(`local ok, m = pcall(io.lines, ${luaString(`${base}1`)}) return m`)),
      /Too many open files\)$/);

    first.dostring('held[1]:close()');
    assert.equal(fill(second, "io.open('/img/a.txt')"), `1 /img/a.txt: Too many open files|${EMFILE}`);
    first.close();
    assert.equal(fill(second, open('i')), `${MAX_OPEN - 1} ${base}${MAX_OPEN}: Too many open files|${EMFILE}`,
      'a state\'s files go with it');
  } finally {
    second.free();  // before the test's hooks unload the runtime and remove the folder
  }
});

test('files that a script drops without closing do not count toward the cap', (t) => {
  const { object } = freshRuntime(t);
  const name = luaString(path.join(scratchDir(t), 'dropped.txt'));
  assert.equal(text(object.dostring(`for i = 1, ${4 * MAX_OPEN} do
      local f = assert(io.open(${name}, 'w'))
      local line = io.lines(${name})
    end
    return 'opened'`)), 'opened');
});

// Each leaves a file open with 'closed' in its buffer, after keeping the
// file's finalizer from closing it; NAME is the file's name.
const KEPT_OPEN = [
  ['its __gc replaced', `local f = assert(io.open(NAME, 'w')) f:setvbuf('full') f:write('closed')
    getmetatable(f).__gc = function() end
    kept = f`],
  ['its __gc replaced, then collected', `local f = assert(io.open(NAME, 'w')) f:setvbuf('full') f:write('closed')
    getmetatable(f).__gc = function() end
    f = nil collectgarbage() collectgarbage()`],
  ['its __gc removed, then collected', `local f = assert(io.open(NAME, 'w')) f:setvbuf('full') f:write('closed')
    getmetatable(f).__gc = nil
    f = nil collectgarbage() collectgarbage()`],
  ['its metatable taken away, then collected', `local f = assert(io.open(NAME, 'w')) f:setvbuf('full') f:write('closed')
    debug.setmetatable(f, nil)
    f = nil collectgarbage() collectgarbage()`],
  ['the default output, its __gc replaced', `io.output(NAME) io.output():setvbuf('full') io.write('closed')
    getmetatable(io.output()).__gc = function() end`],
  ['opened by a finalizer as the state closes', `kept = newproxy(true)
    getmetatable(kept).__gc = function()
      local f = assert(io.open(NAME, 'w')) f:setvbuf('full') f:write('closed')
    end`],
];

test('every file a state opened is closed when the state closes, whatever the script did to its finalizer', (t) => {
  const { library } = freshRuntime(t);
  const dir = scratchDir(t);
  const results = KEPT_OPEN.map(([name, body], i) => {
    const file = path.join(dir, `kept-${i}.txt`);
    const object = luahost.new(library);
    try {
      object.dostring(`local NAME = ${luaString(file)}\n${body}`);
      const before = fs.existsSync(file) ? fs.readFileSync(file, 'utf8') : '';
      assert.equal(before, '', `${name}: still in the buffer while the state lives`);
    } finally {
      object.free();
    }
    return [name, fs.readFileSync(file, 'utf8')];
  });
  assert.deepEqual(results, KEPT_OPEN.map(([name]) => [name, 'closed']));
});

test('setvbuf bounds the buffer that a size asks for', (t) => {
  const { object } = freshRuntime(t);
  const base = path.join(scratchDir(t), 'buffered-');
  const size = 100000;
  object.memoryLimit = 1024 * 1024;
  // msvcrt allocated each size asked for: 128 MiB and 1 GiB per file, outside the limit.
  assert.equal(text(object.dostring(`local held = {}
    for i, mode in ipairs({ 'full', 'full', 'line', 'full', 'line', 'full', 'full', 'full',
                            'full', 'full', 'line', 'full', 'full', 'full', 'full', 'full' }) do
      local f = assert(io.open(${luaString(base)} .. i, 'w'))
      assert(f:setvbuf(mode, i % 2 == 0 and 2^27 or 2^30))
      assert(f:write(string.rep('x', ${size - 1}), '\\n'))
      held[i] = f
    end
    for _, f in ipairs(held) do assert(f:close()) end
    return #held`)), 16);
  for (let i = 1; i <= 16; i++) assert.equal(fs.statSync(`${base}${i}`).size, size + (paths.isWindows ? 1 : 0));
});

test('a file read in text mode from an image is copied into memory that the limit counts', (t) => {
  const { object } = freshRuntime(t);
  const dir = scratchDir(t);
  const lines = 'a line of text\r\n'.repeat(65536);  // 1 MiB, read as 960 KiB in text mode on Windows
  writeTree(path.join(dir, 'tree'), { 'crlf.txt': lines });
  object.mount(buildImage(path.join(dir, 'tree'), path.join(dir, 'tree.img')), '/img');
  object.memoryLimit = 6 * 1024 * 1024;
  const asRead = paths.isWindows ? lines.replace(/\r\n/g, '\n') : lines;
  const result = text(object.dostring(`local held, failure = {}
    for i = 1, 16 do
      local f, m, c = io.open('/img/crlf.txt')
      if not f then failure = m .. '|' .. c break end
      held[i] = f
    end
    local first, opened = held[1]:read('*a'), #held
    for _, f in ipairs(held) do f:close() end
    held = nil
    for i = 1, 64 do  -- the copies go with their files, closed or collected
      local f = assert(io.open('/img/crlf.txt'))
      assert(f:read('*a') == first)
      if i % 2 == 0 then f:close() end
    end
    return #first .. ' ' .. opened .. ' ' .. (failure or 'none')`));
  const [length, opened, ...rest] = result.split(' ');
  const failure = rest.join(' ');
  assert.equal(Number(length), asRead.length);
  if (paths.isWindows) {
    assert.ok(Number(opened) < 6, `${opened} copies of 960 KiB under a limit of 6 MiB`);
    assert.equal(failure.replace(/: .*\|/, ': |'), `/img/crlf.txt: |${ENOMEM}`, 'a copy past the limit is refused');
  } else {
    assert.deepEqual([opened, failure], ['16', 'none'], 'text mode reads the image in place');
  }
});

test('paths longer than any file system takes fail with ENAMETOOLONG before they are copied', (t) => {
  const { object } = freshRuntime(t);
  const dir = scratchDir(t);
  writeTree(path.join(dir, 'tree'), { 'a.txt': 'a\n' });
  object.mount(buildImage(path.join(dir, 'tree'), path.join(dir, 'tree.img')), '/img');
  const long = "'/img/' .. string.rep('./', 60000) .. 'a.txt'";
  const failures = text(object.dostring(`local opened, reason, code = io.open(${long})
    local removed, _, removeCode = os.remove(${long})
    local renamed, _, renameCode = os.rename(${long}, '/b')
    local loaded, loadReason = loadfile(${long})
    return table.concat({ code, removeCode, renameCode, reason:match(': ([^:]*)$'), loadReason:match(': ([^:]*)$') }, '|')`));
  const [codes, reasons] = [failures.split('|').slice(0, 3), failures.split('|').slice(3)];
  assert.deepEqual(codes, [ENAMETOOLONG, ENAMETOOLONG, ENAMETOOLONG].map(String));
  assert.equal(reasons[0], reasons[1], 'loadfile gives the same reason');
  assert.equal(text(object.dostring("return io.open('/img/' .. string.rep('./', 1000) .. 'a.txt'):read('*l')")), 'a',
    'a long path that fits still opens');
});
