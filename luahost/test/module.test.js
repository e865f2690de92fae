'use strict';
// Registration, the `new` function and the shape of the LuaObject class.
const test = require('node:test');
const assert = require('node:assert/strict');
const paths = require('../../test/support/paths');

const luahost = require(paths.luahostPath);

test('the exports hold exactly `new`, an anonymous function, and the LuaError class', () => {
  assert.deepEqual(Object.getOwnPropertyNames(luahost), ['new', 'LuaError']);
  assert.equal(typeof luahost.new, 'function');
  assert.equal(luahost.new.name, '');
  assert.equal(luahost.LuaError.name, 'LuaError');
  assert.ok(luahost.LuaError.prototype instanceof Error);
});

test('LuaObject is reached only through an instance', () => {
  const object = luahost.new(paths.runtimePath);
  const LuaObject = object.constructor;
  assert.equal(LuaObject.name, 'LuaObject');
  assert.ok(!('LuaObject' in luahost));

  const proto = Object.getOwnPropertyNames(LuaObject.prototype);
  assert.deepEqual(proto.filter((n) => n !== 'constructor'),
    ['close', 'mount', 'umount', 'vroot', 'reset', 'dostring', 'free', 'set', 'get', 'run', 'call', 'callAll']);
  for (const name of proto.filter((n) => n !== 'constructor')) {
    const d = Object.getOwnPropertyDescriptor(LuaObject.prototype, name);
    assert.equal(typeof d.value, 'function', name);
    assert.deepEqual([d.enumerable, d.writable, d.configurable], [false, false, false], name);
  }
  object.free();
});

test('`new` refuses anything but exactly one string', () => {
  const cases = [
    ['no argument', []],
    ['two strings', [paths.runtimePath, paths.runtimePath]],
    ['a number', [1]],
    ['a boxed string', [new String(paths.runtimePath)]],
    ['undefined', [undefined]],
  ];
  for (const [label, args] of cases) {
    assert.throws(() => luahost.new(...args), (e) => {
      assert.equal(e.constructor, Error, label);
      assert.equal(e.message, 'Invalid argument', label);
      assert.equal(e.code, undefined, label);
      return true;
    }, label);
  }
});

test('a method called on a foreign `this` throws without running', () => {
  const object = luahost.new(paths.runtimePath);
  for (const name of ['close', 'free', 'dostring']) {
    assert.throws(() => object[name].call({}), Error, name);
  }
  object.free();
});

test('the class invoked directly without a string fails the string read', () => {
  const object = luahost.new(paths.runtimePath);
  const LuaObject = object.constructor;
  assert.throws(() => new LuaObject(), (e) => e instanceof Error && e.message !== 'No such file or directory');
  assert.throws(() => new LuaObject(42), Error);
  // With a string it is the same constructor that `new` uses.
  const direct = new LuaObject(paths.runtimePath);
  assert.ok(direct instanceof LuaObject);
  direct.free();
  object.free();
});

test('both modules load in a host executable not named node.exe', { skip: !paths.isWindows && 'the host name matters only on Windows' }, (t) => {
  const fs = require('node:fs');
  const os = require('node:os');
  const path = require('node:path');
  const { spawnSync } = require('node:child_process');
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'luahost-host-'));
  t.after(() => fs.rmSync(dir, { recursive: true, force: true }));
  const host = path.join(dir, 'host-app.exe');
  fs.copyFileSync(process.execPath, host);
  const script = `
    const luahost = require(${JSON.stringify(paths.luahostPath)});
    const plugwatch = require(${JSON.stringify(paths.plugwatchPath)});
    luahost.new(${JSON.stringify(paths.runtimePath)}).free();
    process.exitCode = typeof plugwatch.start === 'function' ? 42 : 1;
  `;
  // stdio ignored: node.exe under Wine cannot write to a pipe.
  const run = spawnSync(host, ['-e', script], { stdio: 'ignore' });
  assert.equal(run.status, 42);
});
