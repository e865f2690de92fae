'use strict';
// What each binary shows the loader: the modules exactly their two Node-API
// entry points, the reference runtime all 26 names that a host binds, the
// kit's runtimes what the kit's exports.txt lists.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { exportedNames, INTEROP_EXPORTS } = require('../lib/exports');
const paths = require('./support/paths');

const RUNTIME_NAMES = [
  'mountROMFS', 'umountROMFS', 'initVROOTUnicode', 'initVROOTUTF8', 'resetScore',
  'lua_call', 'lua_close', 'lua_getfield', 'lua_gettop', 'luaL_error', 'lua_next',
  'lua_pcall', 'lua_pushinteger', 'lua_pushnil', 'lua_pushstring', 'lua_pushvalue',
  'lua_remove', 'lua_settop', 'lua_toboolean', 'lua_tolstring', 'lua_tonumber',
  'lua_type', 'luaL_loadstring', 'luaL_newstate', 'luaL_openlibs', 'luaL_register',
];

test('each module exports exactly the two Node-API entry points', () => {
  for (const file of [paths.luahostPath, paths.plugwatchPath]) {
    assert.deepEqual(exportedNames(file).sort(),
      ['napi_register_module_v1', 'node_api_module_get_api_version_v1'], file);
  }
});

// A sanitizer build binds Node-API data references at load time, which a host-less
// loader cannot satisfy; the version comes from the same source in every build.
const sanitized = process.env.LUAHOST_SANITIZED === '1';

test('each module reports the Node-API version it is built for', { skip: sanitized && 'sanitizer build' }, () => {
  const { spawnSync } = require('node:child_process');
  for (const [file, version] of [[paths.luahostPath, 6], [paths.plugwatchPath, 8]]) {
    const run = spawnSync(paths.nativeToolPath('api_version'), [file], { stdio: 'ignore' });
    assert.equal(run.status, version, file);
  }
});

test('the reference runtime exports all 26 names undecorated', () => {
  const names = new Set(exportedNames(paths.runtimePath));
  assert.deepEqual(RUNTIME_NAMES.filter((n) => !names.has(n)), []);
});

test('each fixture lacks exactly the export it is built without', () => {
  const cases = [
    ['no-mountROMFS', 'mountROMFS'],
    ['no-initVROOTUnicode', 'initVROOTUnicode'],
    ['no-luaL_error', 'luaL_error'],
    ['no-luaL_register', 'luaL_register'],
  ];
  for (const [fixture, missing] of cases) {
    const names = new Set(exportedNames(paths.fixturePath(fixture)));
    assert.deepEqual(RUNTIME_NAMES.filter((n) => !names.has(n)), [missing], fixture);
  }
});

// The names that the kit's exports.txt lists, comments left out.
function kitExports() {
  const text = fs.readFileSync(path.join(paths.root, 'lua-runtime', 'kit', 'exports.txt'), 'utf8');
  return text.split(/\r?\n/).filter((line) => line.trim() !== '' && !line.startsWith('#'));
}

// The optional names that luahost looks up in a runtime library, read from
// the one place in its source that lists them, so that a name added there
// is missed by the kit until exports.txt has it too.
function luahostOptionalExports() {
  const source = fs.readFileSync(path.join(paths.root, 'luahost', 'src', 'runtime', 'runtime_library.cc'), 'utf8');
  const table = /kOptionalEntries\[\]\s*=\s*\{([^}]*)\}/.exec(source);
  assert.ok(table, 'runtime_library.cc lists the optional exports in kOptionalEntries');
  return [...table[1].matchAll(/LUAHOST_OPTIONAL\((\w+)\)/g)].map((m) => m[1]);
}

// The names that set, get, run, call and callAll look up, from the one
// place that lists them.
function interopExports() {
  const source = fs.readFileSync(path.join(paths.root, 'luahost', 'src', 'runtime', 'interop_api.cc'), 'utf8');
  const table = /kInteropEntries\[\]\s*=\s*\{([^}]*)\}/.exec(source);
  assert.ok(table, 'interop_api.cc lists its exports in kInteropEntries');
  return [...table[1].matchAll(/LUAHOST_INTEROP\((\w+)\)/g)].map((m) => m[1]);
}

test("the kit's exports.txt lists the 26 names and every optional one that luahost uses", () => {
  const optional = luahostOptionalExports();
  const interop = interopExports();
  assert.ok(optional.length > 0 && interop.length > 0);
  assert.deepEqual(kitExports().sort(), [...new Set([...RUNTIME_NAMES, ...optional, ...interop])].sort());
  // lib/exports.js names those beyond the optional ones, for the tools.
  assert.deepEqual([...INTEROP_EXPORTS].sort(), interop.filter((name) => !optional.includes(name)).sort());
});

test('the runtime kit makes libraries that export exactly what exports.txt lists', () => {
  const kits = [['kit-lua-source', true], ['kit-system-lua', !paths.isWindows]];
  for (const [fixture, builtHere] of kits) {
    if (!builtHere) continue;  // Debian's liblua5.1 is a Linux library
    const file = paths.fixturePath(fixture);
    assert.ok(fs.existsSync(file), `${file} was not built (the system's liblua5.1-0-dev missing?)`);
    assert.deepEqual(exportedNames(file).sort(), kitExports().sort(), fixture);
  }
});

