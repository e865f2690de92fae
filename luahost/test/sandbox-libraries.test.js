'use strict';
// Real Lua libraries in a sandboxed session of the reference runtime: they
// test for what they use, so a state opened under a root offers only what
// works there (the debug table, require's searchers), and what would reach
// the whole process (the locale, the file handles' finalizer) is kept from
// scripts.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const paths = require('../../test/support/paths');
const { scratchDir, freshRuntime, text } = require('../../test/support/scratch');

const luahost = require(paths.luahostPath);

const SANDBOXED = 'is not available in a sandboxed session';

// A state opened before the root (early) and one opened under it (late), on a
// runtime of the test's own. The late one goes before the test's own hooks run,
// which unload the runtime and remove its folder.
function withEarlyAndLate(t, root, body) {
  const { object: early, library } = freshRuntime(t);
  early.dostring('return 1');  // the state is opened by the first run
  early.vroot(root);
  const late = luahost.new(library);
  try {
    body(early, late);
  } finally {
    late.free();
  }
}

// Runs the body under pcall: its result as text, or 'error: <message>' with
// the chunk's position taken off.
function attempt(object, body) {
  return text(object.dostring(`local ok, r = pcall(function() ${body} end)
    if ok then return tostring(r) end
    return 'error: ' .. tostring(r):gsub('^[^\\n]-:%d+: ', '')`));
}

test('a state opened under a root has only traceback and getinfo in its debug table', (t) => {
  withEarlyAndLate(t, scratchDir(t), (early, late) => {
    const names = "local names = {} for name in pairs(debug) do names[#names + 1] = name end table.sort(names) return table.concat(names, ' ')";
    assert.equal(text(late.dostring(names)), 'getinfo traceback');
    assert.match(text(early.dostring(names)), /^debug getfenv gethook getinfo getlocal getmetatable getregistry/,
      'a state opened before the root keeps them, refused when called');
    assert.equal(attempt(late, "return debug.traceback('here'):match('^here\\nstack traceback:') ~= nil"), 'true');
  });
});

const DKJSON = paths.isWindows ? 'Z:\\usr\\share\\lua\\5.1\\dkjson.lua' : '/usr/share/lua/5.1/dkjson.lua';

test('dkjson, which takes debug.getmetatable where there is one, works under a root',
  { skip: !fs.existsSync(DKJSON) && 'Debian\'s lua-dkjson is not installed (scripts/setup.sh installs it)' }, (t) => {
    const root = scratchDir(t);
    fs.mkdirSync(path.join(root, 'lib'));
    fs.copyFileSync(DKJSON, path.join(root, 'lib', 'dkjson.lua'));
    withEarlyAndLate(t, root, (early, late) => {
      assert.equal(attempt(late, `package.path = '/lib/?.lua'
        local json = require('dkjson')
        local encoded = json.encode({ 1, 2, { name = 'grüß' }, setmetatable({}, { __jsontype = 'array' }) })
        local back = json.decode(encoded)
        return encoded .. ' ' .. back[3].name .. ' ' .. json.encode(json.null)`),
      '[1,2,{"name":"grüß"},[]] grüß null');
    });
  });

test('require of a missing module under a root fails with stock\'s message, listing what was tried', (t) => {
  withEarlyAndLate(t, scratchDir(t), (early, late) => {
    const sep = paths.isWindows ? '\\' : '/';  // stock turns the dots into the platform's separator
    const cases = [
      ['nosuchmod', "\tno file '/lib/nosuchmod.lua'\n\tno file '/nosuchmod.lua'"],
      ['a.b', `\tno file '/lib/a${sep}b.lua'\n\tno file '/a${sep}b.lua'`],
    ];
    for (const object of [early, late]) {
      for (const [name, tried] of cases) {
        const message = text(object.dostring(`package.path = '/lib/?.lua;/?.lua'
          local ok, m = pcall(function()
            return require('${name}')
          end)
          return m`));
        assert.match(message, /^\[string ".*"\]:3: module/, 'the chunk and line of the call');
        assert.equal(message.replace(/^[^\n]*?:3: /, ''),
          `module '${name}' not found:\n\tno field package.preload['${name}']\n${tried}`);
      }
      assert.equal(attempt(object, "return select('#', package.loaders[3]('nosuchmod')) + select('#', package.loaders[4]('a.b'))"),
        '0', 'the C searchers find nothing');
      assert.equal(attempt(object, "return package.loaders[3]()"),
        "error: bad argument #1 to '?' (string expected, got no value)");
      assert.equal(attempt(object, "return package.loadlib('library', 'luaopen_library')"),
        `error: package.loadlib ${SANDBOXED}`);
    }
  });
});

test('os.setlocale in a sandbox reads the locale and refuses to change it', (t) => {
  const { object: open } = freshRuntime(t);
  assert.equal(attempt(open, 'local now = os.setlocale() return os.setlocale(now) == now'), 'true',
    'without a root it sets the locale, the host process\'s');
  withEarlyAndLate(t, scratchDir(t), (early, late) => {
    const current = attempt(open, 'return os.setlocale()');
    const refusal = `error: os.setlocale with a locale ${SANDBOXED}`;
    const cases = [
      ['os.setlocale()', current],
      ["os.setlocale(nil, 'numeric')", attempt(open, "return os.setlocale(nil, 'numeric')")],
      ["os.setlocale('C')", refusal],
      ["os.setlocale('', 'numeric')", refusal],
      ["os.setlocale('de_DE.UTF-8', 'all')", refusal],
      ["os.setlocale(os.setlocale())", refusal],
      ['os.setlocale({})', "error: bad argument #1 to 'setlocale' (string expected, got table)"],
      ["os.setlocale('C', 'colour')", "error: bad argument #2 to 'setlocale' (invalid option 'colour')"],
    ];
    for (const object of [early, late]) {
      assert.deepEqual(cases.map(([call]) => [call, attempt(object, `return ${call}`)]), cases);
    }
    assert.equal(attempt(open, "return tonumber('1.5') .. ' ' .. tostring(0.25)"), '1.5 0.25');
  });
});

test('a state opened under a root keeps the files\' metatable from scripts', (t) => {
  const root = scratchDir(t);
  withEarlyAndLate(t, root, (early, late) => {
    const { object: open } = freshRuntime(t);
    const probe = (name) => `local f = assert(io.open(${JSON.stringify(name)}, 'w'))
      local kinds = type(getmetatable(io.stdout)) .. ' ' .. type(getmetatable(f))
      f:write('written') f:close()
      return kinds .. ' ' .. io.type(f) .. ' ' .. tostring(getmetatable('').__index == string)`;
    assert.equal(attempt(open, probe(path.join(root, 'open.txt'))), 'table table closed file true',
      'stock without a root');
    assert.equal(attempt(early, probe('/early.txt')), 'table table closed file true',
      'a state opened before the root keeps what it had');
    assert.equal(attempt(late, probe('/late.txt')), 'boolean boolean closed file true');
    assert.equal(attempt(late, 'return getmetatable(io.stdout)'), 'false');
    assert.equal(fs.readFileSync(path.join(root, 'late.txt'), 'utf8'), 'written');
  });
});
