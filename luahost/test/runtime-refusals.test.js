'use strict';
// What the reference runtime refuses to scripts: in a sandboxed session
// whatever starts processes, loads native code, reaches hidden values or runs
// precompiled chunks, checked when called (states opened before the root was
// set included, where the refused debug functions stay; a state opened under
// the root has none); os.exit in every session. Without a root the same
// functions behave as stock Lua's.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const paths = require('../../test/support/paths');
const { freshRuntime } = require('../../test/support/scratch');
const { scratchDir, buildImage } = require('../../test/support/romfs-image');

const luahost = require(paths.luahostPath);

const text = (value) => (value instanceof ArrayBuffer ? Buffer.from(value).toString('latin1') : value);
const SANDBOXED = 'is not available in a sandboxed session';
const BYTECODE = 'precompiled chunks are not available in a sandboxed session';

// [what the message names, the call]
const REFUSED = [
  ['os.execute', "os.execute('echo')"],
  ['io.popen', "io.popen('echo')"],
  ['package.loadlib', "package.loadlib('library', 'luaopen_library')"],
  ['os.tmpname', 'os.tmpname()'],
  ['io.tmpfile', 'io.tmpfile()'],
  ['os.setlocale with a locale', "os.setlocale('C')"],
];

// Refused when called in a state opened before the root; absent from the
// debug table of a state opened under it.
const DEBUG_REFUSED = [
  ['debug.debug', 'debug.debug()'],
  ['debug.getfenv', 'debug.getfenv(print)'],
  ['debug.gethook', 'debug.gethook()'],
  ['debug.getlocal', 'debug.getlocal(1, 1)'],
  ['debug.getregistry', 'debug.getregistry()'],
  ['debug.getmetatable', "debug.getmetatable('')"],
  ['debug.getupvalue', 'debug.getupvalue(print, 1)'],
  ['debug.setfenv', 'debug.setfenv(print, {})'],
  ['debug.sethook', 'debug.sethook(print, "l")'],
  ['debug.setlocal', 'debug.setlocal(1, 1, 0)'],
  ['debug.setmetatable', 'debug.setmetatable(1, {})'],
  ['debug.setupvalue', 'debug.setupvalue(print, 1, 0)'],
];

// Runs each call under pcall; returns what failed with a message other than
// the refusal of its function.
function unrefused(object, calls) {
  const wrong = [];
  for (const [name, call] of calls) {
    const message = text(object.dostring(`local ok, m = pcall(function() return ${call} end)
      return ok and 'ran' or tostring(m)`));
    if (!message.endsWith(`${name} ${SANDBOXED}`)) wrong.push(`${call}: ${message}`);
  }
  return wrong;
}

test('a sandboxed session refuses the functions that leave it, in old and new states', (t) => {
  const { object: early, library } = freshRuntime(t);
  // Copies taken before the root are the same functions and refuse too.
  early.dostring(`saved = { execute = os.execute, getregistry = debug.getregistry }`);
  early.vroot(scratchDir(t));
  // Freed here: the copy of the runtime goes with the test's own hook, after its last object.
  const late = luahost.new(library);
  try {
    for (const object of [early, late]) assert.deepEqual(unrefused(object, REFUSED), []);
    assert.deepEqual(unrefused(early, DEBUG_REFUSED), []);
    assert.deepEqual(DEBUG_REFUSED.filter(([name]) =>
      text(late.dostring(`return type(${name})`)) !== 'nil').map(([name]) => name), []);
    assert.deepEqual(unrefused(early, [
      ['os.execute', "saved.execute('echo')"],
      ['debug.getregistry', 'saved.getregistry()'],
    ]), []);
    assert.equal(text(late.dostring("return type(debug.traceback('here')) .. ' ' .. debug.getinfo(1, 'S').what")),
      'string main', 'traceback and getinfo stay');
  } finally {
    late.free();
  }
});

// A chunk that returns 'ran', precompiled, as a Lua expression.
const DUMP = "string.dump(function() return 'ran' end)";

// [name, Lua that runs the chunk and returns its result or the failure]
const LOADERS = [
  ['loadstring', `local f, m = loadstring(${DUMP}) return f and f() or m`],
  ['load of one piece', `local s = ${DUMP} local f, m = load(function() local p = s s = nil return p end)
    return f and f() or m`],
  ['load of small pieces', `local s, i = ${DUMP}, 0
    local f, m = load(function() i = i + 1 return i <= #s and s:sub(i, i) or nil end) return f and f() or m`],
  ['loadfile', "local f, m = loadfile(root .. 'chunk.luac') return f and f() or m"],
  ['loadfile after a line for the shell', "local f, m = loadfile(root .. 'shell.luac') return f and f() or m"],
  ['dofile', "local ok, r = pcall(dofile, root .. 'chunk.luac') return r"],
  ['require', "package.path = root .. '?.luac' local ok, r = pcall(require, 'chunk') package.loaded.chunk = nil return r"],
  ['loadfile from an image', "local f, m = loadfile(image .. 'chunk.luac') return f and f() or m"],
  ['require from an image', "package.path = image .. '?.luac' local ok, r = pcall(require, 'shell') package.loaded.shell = nil return r"],
];

function runLoaders(object, root, image) {
  return Object.fromEntries(LOADERS.map(([name, body]) => [name,
    text(object.dostring(`local root, image = [==[${root}]==], [==[${image}]==]\n${body}`))]));
}

test('precompiled chunks run without a root and are refused by every loader in a sandbox', (t) => {
  const { object } = freshRuntime(t);
  const dir = scratchDir(t);
  const tree = path.join(dir, 'tree');
  fs.mkdirSync(tree);
  // The runtime writes its own bytecode, before any root is set.
  object.dostring(`local dump = ${DUMP}
    local dir = [==[${tree}${path.sep}]==]
    for name, content in pairs({ ['chunk.luac'] = dump, ['shell.luac'] = '#!/usr/bin/lua\\n' .. dump }) do
      local f = assert(io.open(dir .. name, 'wb')) f:write(content) f:close()
    end`);
  object.mount(buildImage(tree, path.join(dir, 'tree.img')), '/chunks');
  const open = runLoaders(object, `${tree}${path.sep}`, '/chunks/');
  assert.deepEqual(Object.entries(open).filter(([, result]) => result !== 'ran'), [], 'stock without a root');

  object.vroot(tree);
  const refused = runLoaders(object, '/', '/chunks/');
  const fileRefusal = (name) => `${name}: ${BYTECODE}`;
  assert.deepEqual(refused, {
    'loadstring': BYTECODE,
    'load of one piece': BYTECODE,
    'load of small pieces': BYTECODE,
    'loadfile': fileRefusal('/chunk.luac'),
    'loadfile after a line for the shell': fileRefusal('/shell.luac'),
    'dofile': fileRefusal('/chunk.luac'),
    'require': `error loading module 'chunk' from file '/chunk.luac':\n\t${fileRefusal('/chunk.luac')}`,
    'loadfile from an image': fileRefusal('/chunks/chunk.luac'),
    'require from an image':
      `error loading module 'shell' from file '/chunks/shell.luac':\n\t${fileRefusal('/chunks/shell.luac')}`,
  });
  assert.equal(text(object.dostring("return loadstring('return \"source\"')()")), 'source',
    'source text still loads');
});

test('os.exit raises an error in every session, sandboxed or not', (t) => {
  const { object } = freshRuntime(t);
  const exits = () => ['os.exit()', 'os.exit(0)', 'os.exit(1)'].map((call) =>
    text(object.dostring(`local ok, m = pcall(function() ${call} end) return tostring(ok) .. ' ' .. m:gsub('^.-:1: ', '')`)));
  const refusal = 'false os.exit is not available: it would end the host application';
  assert.deepEqual(exits(), [refusal, refusal, refusal]);
  object.vroot(scratchDir(t));
  assert.deepEqual(exits(), [refusal, refusal, refusal]);
});

test('without a root the functions a sandbox refuses behave as stock', (t) => {
  const { object } = freshRuntime(t);
  const result = (body) => text(object.dostring(body));
  assert.equal(result(`local name = os.tmpname() local f = assert(io.open(name, 'w')) f:write('kept') f:close()
    local back = io.open(name):read('*a') os.remove(name) return back`), 'kept');
  assert.equal(result("local f = io.tmpfile() f:write('temporary') f:seek('set') return f:read('*a')"), 'temporary');
  assert.equal(result("local f, m, where = package.loadlib('no-such-library', 'f') return tostring(f) .. ' ' .. where"),
    'nil open');
  assert.equal(result("return select('#', package.loaders[3]('no-such-module'))"), 1,
    'the C searcher reports a module it does not find');
  assert.equal(result('return type(debug.getregistry()) .. type(debug.getupvalue)'), 'tablefunction');
  assert.equal(result('return type(os.execute())'), 'number');
});
