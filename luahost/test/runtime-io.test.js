'use strict';
// The reference runtime's io library and loaders on files from a mounted romfs
// image: every read gives what the same file gives on disk, writes are refused
// as a read-only file system refuses them, and an open file outlives its mount.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { luaObjectFor } = require('../../test/support/lua-object');
const { scratchDir, writeTree, buildImage } = require('../../test/support/romfs-image');

const text = (value) => (value instanceof ArrayBuffer ? Buffer.from(value).toString('latin1') : value);

const TREE = {
  'lines.txt': 'first\nsecond line\n\nfourth\nlast without newline',
  'numbers.txt': '  42 -3.5\n1e3 .5 5. 0x1F\t+7e-2 1e+ x 12abc -.5e1 inf infin x 0x 0xg nan 1.2.3 e5 --1 .',
  'hex.txt': '0x.px 0x.p1 0X.P 0x.1p1 0x1p 0x1px -0x.',
  'zeros.bin': Buffer.from('ab\0cd\nef\n\0\ngh\0'),
  'long.txt': `${'x'.repeat(20000)}\nshort\n${'y'.repeat(8191)}\n${'z'.repeat(8192)}`,
  'empty.txt': '',
  'crlf.txt': 'a\r\nb\r\n',
  'text.txt': 'a\r\nb\r\r\nc\rd\r\n\r\n1.5\r\n\x1aafter the end\r\n',
  'script.lua': '#!/usr/bin/env lua\nlocal n = select("#", ...)\nreturn "script", n\n',
  'failing.lua': '# a comment line\n\nerror("boom")\n',
  'mod/sub.lua': 'return { name = "sub", required = ... }\n',
  'syntax.lua': 'return +\n',
  'ctrlz.lua': '-- text mode ends here on Windows\r\nreturn "before"\r\n\x1a return "after"\n',
};

// Lua that runs `body` with `root` ('tree/' on disk, '/img/' in the image)
// and returns one line per record(...), the root written as <root>/.
function comparisonScript(root, body) {
  return `local root = [==[${root}]==]
    local lines = {}
    local function show(v)
      if type(v) == 'string' then return string.format('%q', v) end
      if type(v) == 'userdata' then
        return (tostring(v):gsub('%((.-)%)', function(a) return a == 'closed' and '(closed)' or '(address)' end))
      end
      if v == nil then return 'nil' end
      return type(v) .. ':' .. tostring(v)
    end
    local function record(...)
      local parts = {}
      for i = 1, select('#', ...) do parts[i] = show((select(i, ...))) end
      local line = table.concat(parts, ', ')
      local escaped = root:gsub('%p', '%%%0')
      lines[#lines + 1] = (line:gsub(escaped, '<root>/'))
    end
    local ok, err = pcall(function() ${body} end)
    if not ok then record('error', err) end
    return table.concat(lines, '\\n')`;
}

// [name, body]: each runs once on disk and once in the image.
const READS = [
  ['read("*a") twice, then a count', `local f = io.open(root .. 'lines.txt')
    record(f:read('*a')); record(f:read('*a')); record(f:read(1)); f:close()`],
  ['f:lines, then a read at the end', `local f = io.open(root .. 'lines.txt')
    for l in f:lines() do record(l) end; record(f:read('*l')); f:close()`],
  ['counts and tests for the end', `local f = io.open(root .. 'lines.txt')
    record(f:read(0, 5, 0, '*l', 3)); record(f:read(1e9)); record(f:read(0)); record(f:read(5)); f:close()`],
  ['numbers, one character after each', `local f = io.open(root .. 'numbers.txt')
    for i = 1, 24 do record(f:read('*n')); record(f:read(1)) end; f:close()`],
  ['hexadecimal numbers cut short, one character after each', `local f = io.open(root .. 'hex.txt')
    for i = 1, 9 do record(f:read('*n')); record(f:read(1)) end; f:close()`],
  ['several formats in one call', `local f = io.open(root .. 'numbers.txt')
    record(f:read('*l', '*n', 2, '*a')); f:close()`],
  ['zero bytes inside lines', `local f = io.open(root .. 'zeros.bin', 'rb')
    for i = 1, 5 do record(f:read('*l')) end; f:close()`],
  ['lines longer than the stdio buffer', `local f = io.open(root .. 'long.txt')
    for i = 1, 5 do local l = f:read('*l'); record(l and #l, l and l:sub(1, 3)) end; f:close()`],
  ['an empty file', `local f = io.open(root .. 'empty.txt')
    record(f:read(0)); record(f:read('*l')); record(f:read('*a')); record(f:read('*n')); record(f:read(1)); f:close()`],
  ['carriage returns in binary mode', `local f = io.open(root .. 'crlf.txt', 'rb')
    record(f:read('*l', '*l', '*l')); f:close()`],
  ['carriage returns and a Ctrl-Z in text mode', `local f = io.open(root .. 'text.txt')
    record(f:read('*l', '*l', 2, '*l', '*l', '*n', '*a')); f:close()
    for l in io.lines(root .. 'text.txt') do record(l) end
    f = io.open(root .. 'text.txt') record(f:read('*a')) f:close()`],
  ['seek from each base and past the end', `local f = io.open(root .. 'lines.txt', 'rb')
    record(f:seek('end')); record(f:seek('set', 2)); record(f:read(4)); record(f:seek('cur', -3))
    record(f:read('*l')); record(f:seek()); record(f:seek('set', 1000)); record(f:read(1))
    record(f:read(0)); record(f:read('*a')); record(f:seek('end', -4)); record(f:read('*a'))
    record(pcall(f.seek, f, 'middle')); record(f:seek('set', -1)); f:close()`],
  ['write and flush on a file opened for reading', `local f = io.open(root .. 'lines.txt')
    record(f:write('')); record(f:write('x')); record(f:read('*l')); record(f:read('*a')); record(f:flush()); f:close()`],
  ['setvbuf before reading', `local f = io.open(root .. 'lines.txt')
    record(f:setvbuf('no')); record(f:setvbuf('full', 1024)); record(f:setvbuf('line'))
    record(pcall(f.setvbuf, f, 'some')); record(f:read('*a')); f:close()`],
  ['close, io.type and tostring', `local f = io.open(root .. 'lines.txt')
    record(io.type(f), f); record(f:close()); record(io.type(f), f)
    record(pcall(f.read, f)); record(pcall(f.close, f)); record(pcall(f.lines, f))`],
  ['io.lines over the name', `for l in io.lines(root .. 'lines.txt') do record(l) end`],
  ['an iterator of a closed file', `local f = io.open(root .. 'lines.txt')
    local it = f:lines(); record(it()); f:close(); record(pcall(it))`],
  ['io.input by name, io.read and io.lines', `io.input(root .. 'lines.txt')
    record(io.type(io.input())); record(io.read('*l', 3)); for l in io.lines() do record(l) end
    record(io.read()); record(io.input():close()); record(pcall(io.read)); io.input(io.stdin)`],
  ['io.input with an open file', `local f = io.open(root .. 'numbers.txt')
    record(io.input(f) == f); record(io.read('*n', '*n')); io.input(io.stdin); f:close()`],
  ['loadfile and dofile after a first line for the shell', `record(loadfile(root .. 'script.lua')(1, 2))
    record(dofile(root .. 'script.lua')); record(pcall(dofile, root .. 'failing.lua'))
    local f, message = loadfile(root .. 'missing.lua'); record(f, message)
    record(pcall(dofile, root .. 'ctrlz.lua'))`],
  ['require through package.path', `package.path = root .. '?.lua'
    local sub = require('mod.sub'); record(sub.name, sub.required)
    record(pcall(require, 'syntax')); package.loaded['mod.sub'] = nil`],
];

// A scratch folder with the tree on disk below it and its image, mounted at a
// point of its own (a library that stays loaded keeps its mounts); the test
// works in that folder, so that disk paths are as short as the image's.
let mounts = 0;
function mountedTree(t) {
  // The hooks run in this order: free the object (and its images), leave the
  // folder, remove it.
  const object = luaObjectFor(t);
  const cwd = process.cwd();
  t.after(() => process.chdir(cwd));
  const dir = scratchDir(t);
  writeTree(path.join(dir, 'tree'), TREE);
  const image = buildImage(path.join(dir, 'tree'), path.join(dir, 'tree.img'));
  process.chdir(dir);
  const point = `/img${++mounts}`;
  assert.equal(object.mount(image, point), undefined);
  return { dir, image, object, point, root: `${point}/` };
}

test('every read gives the same results from an image as from disk', (t) => {
  const { object, root } = mountedTree(t);
  for (const [name, body] of READS) {
    const disk = text(object.dostring(comparisonScript('tree/', body)));
    const image = text(object.dostring(comparisonScript(root, body)));
    assert.equal(image, disk, name);
    assert.doesNotMatch(disk, /^"error"/, `${name} ran to its end`);
  }
});

test('writes into an image fail as on a read-only file system', (t) => {
  const { object, root } = mountedTree(t);
  const erofs = (name) => `nil, "${name}: Read-only file system", number:30`;
  const cases = [
    ...['w', 'a', 'r+', 'w+', 'a+', 'wb'].map((mode) =>
      [`io.open in mode ${mode}`, `io.open(root .. 'lines.txt', '${mode}')`, erofs('<root>/lines.txt')]),
    ['io.open of a new file', "io.open(root .. 'new.txt', 'w')", erofs('<root>/new.txt')],
    ['os.remove', "os.remove(root .. 'lines.txt')", erofs('<root>/lines.txt')],
    ['os.rename', "os.rename(root .. 'lines.txt', root .. 'moved.txt')", erofs('<root>/lines.txt')],
    ['io.output', "pcall(io.output, root .. 'out.txt')",
      "boolean:false, \"bad argument #1 to '?' (<root>/out.txt: Read-only file system)\""],
  ];
  for (const [name, call, expected] of cases) {
    assert.equal(text(object.dostring(comparisonScript(root, `record(${call})`))), expected, name);
  }
  assert.equal(text(object.dostring(`return io.open('${root}lines.txt'):read('*l')`)), 'first',
    'the image is unchanged');
});

test('a file opened from an image reads on after the image is unmounted', (t) => {
  const { object, image, point, root } = mountedTree(t);
  object.dostring(`held = io.open('${root}long.txt'); held:read(10)`);
  object.umount(point);
  assert.equal(object.dostring(`return (io.open('${root}long.txt'))`), undefined, 'the mount is gone');
  assert.equal(text(object.dostring("local l = held:read('*l'); return #l .. l:sub(-2)")), '19990xx');
  assert.equal(text(object.dostring("return held:read('*l')")), 'short');
  assert.equal(object.dostring('return held:close()'), true);
  // Collected without a close, too.
  object.mount(image, point);
  object.dostring(`local f = io.open('${root}lines.txt'); f:read(1)`);
  object.umount(point);
  assert.equal(text(object.dostring("collectgarbage(); collectgarbage(); return 'collected'")), 'collected');
});

// Only the debug library reaches the io library's environment (a sandbox
// refuses it); what it puts there makes an error, never a read through a
// value that is not a file.
test('values put where the io library keeps its default files are refused, not used', (t) => {
  const object = luaObjectFor(t);
  const cases = [
    ['a proxy as the default input', 'env[1] = newproxy() return io.read()', 'standard input file is not a file'],
    ['a table as the default output', "env[2] = {} return io.write('x')", 'standard output file is not a file'],
    ['a string as the output io.close closes', "env[2] = 'x' return io.close()", 'FILE* expected, got string)'],
  ];
  for (const [name, body, message] of cases) {
    const result = text(object.dostring(`local env = debug.getfenv(io.read)
      local saved = { env[1], env[2] }
      local ok, m = pcall(function() ${body} end)
      env[1], env[2] = saved[1], saved[2]
      return tostring(ok) .. ' ' .. tostring(m)`));
    assert.ok(result.startsWith('false ') && result.endsWith(message), `${name}: ${result}`);
  }
});
