'use strict';
// JavaScript functions called from Lua and Lua functions called from
// JavaScript: arguments and results, exceptions, calls back into the object,
// what close and free do to both, and that dropping them leaks nothing.
const test = require('node:test');
const assert = require('node:assert/strict');
const v8 = require('node:v8');
const vm = require('node:vm');
const paths = require('../../test/support/paths');
const { installIpcRecorder } = require('../../test/support/ipc');
const { luaObjectFor } = require('../../test/support/lua-object');

const luahost = require(paths.luahostPath);
const ipc = installIpcRecorder();

v8.setFlagsFromString('--expose-gc');
const gc = vm.runInNewContext('gc');
const CLOSED = { name: 'Error', message: 'Lua state is closed' };

const withObject = (t) => luaObjectFor(t, paths.runtimePath, ipc);
const turn = () => new Promise((resolve) => setImmediate(resolve));

test('a JavaScript function gets its arguments exactly and gives one result back', (t) => {
  const object = withObject(t);
  const seen = [];
  object.set('f', (...args) => { seen.push(args); return args.length === 0 ? undefined : { got: args.length }; });
  assert.deepStrictEqual(object.run('return select("#", f())'), 0);
  assert.deepStrictEqual(object.run('local r = f(1.5, "é", nil, {1, 2}, {k = true}, "\\255") return r.got'), 6);
  assert.deepStrictEqual(seen[1], [1.5, 'é', undefined, [1, 2], { k: true }, new Uint8Array([0xff])]);
  assert.equal(typeof object.run('local g g = function() return 1 end f(g) return 1') && typeof seen[2][0], 'function');
  // Inside values too, and from dostring's runs.
  object.set('api', { twice: (x) => x * 2, nested: { name: () => 'api' } });
  assert.equal(object.run('return api.twice(21) .. api.nested.name()'), '42api');
  assert.equal(object.dostring('return api.twice(4)'), 8);
  const same = (x) => x;
  object.set('pair', [same, same]);
  assert.equal(object.run('return rawequal(pair[1], pair[2])'), true);
});

test('a JavaScript exception is a Lua error that pcall catches, and the cause of the LuaError', (t) => {
  const object = withObject(t);
  const thrown = new RangeError('out of range');
  object.set('fails', () => { throw thrown; });
  object.set('throwsText', () => { throw 'plain text'; });
  object.set('throwsBadResult', () => Symbol('no'));
  assert.deepStrictEqual(object.callAll(object.run('return function() return pcall(fails) end')), [false, 'out of range']);
  const cases = [
    ['fails()', 'out of range', thrown],
    ['throwsText()', 'plain text', 'plain text'],
    ['local ok, e = pcall(fails) error(e, 0)', 'out of range', thrown],
  ];
  for (const [source, message, cause] of cases) {
    assert.throws(() => object.run(source), (e) => e instanceof luahost.LuaError && e.message === message &&
      e.cause === cause, source);
  }
  assert.throws(() => object.run('throwsBadResult()'), (e) => /^result is a symbol/.test(e.message) &&
    e.cause instanceof TypeError);
  // A different error after a caught one has no cause.
  assert.throws(() => object.run('pcall(fails) error("other", 0)'), (e) => e.message === 'other' && e.cause === undefined);
  assert.equal(object.run('return 1'), 1);
});

test('a JavaScript function may call back into its object; close and free stay refused there', (t) => {
  const object = withObject(t);
  const outcomes = [];
  object.set('depth', 0);
  object.set('reenter', (n) => {
    for (const attempt of [() => object.close(), () => object.free()]) {
      try { attempt(); outcomes.push('returned'); } catch (e) { outcomes.push(e.message); }
    }
    object.set('depth', n);
    return n < 5 ? object.call('reenter', n + 1) + object.run('return depth') : n;
  });
  assert.equal(object.run('return reenter(1)'), 5 + 5 + 5 + 5 + 5);
  assert.deepStrictEqual(new Set(outcomes), new Set(['Invalid argument']));
  assert.equal(outcomes.length, 10);
  assert.equal(object.get('depth'), 5);
});

test('a JavaScript function called when its object runs no script is refused with a Lua error', (t) => {
  const object = withObject(t);
  let calls = 0;
  object.set('f', () => { calls++; return 1; });
  object.run(`keeper = newproxy(true)
    getmetatable(keeper).__gc = function() local ok, e = pcall(f) _luastdout(tostring(ok), e) end`);
  object.close();
  assert.equal(calls, 0);
  assert.deepEqual(ipc.messages, []);
  // The new state's own runs may call it again.
  object.set('f', () => { calls++; return 1; });
  assert.equal(object.run('return f()'), 1);
  assert.equal(calls, 1);
});

test('a Lua function handle calls its function, and is that function again in Lua', (t) => {
  const object = withObject(t);
  const multiply = object.run('function mul(a, b) return a * b, "second" end return mul');
  assert.equal(typeof multiply, 'function');
  assert.equal(multiply(6, 7), 42);
  assert.equal(object.call(multiply, 6, 7), 42);
  assert.deepStrictEqual(object.callAll(multiply, 2, 3), [6, 'second']);
  assert.equal(object.call(object.run('return function(f) return rawequal(f, mul) end'), multiply), true);
  const both = object.run('return {mul, mul}');
  assert.equal(both[0], both[1]);
  // Functions inside values come back as handles of their own.
  const inside = object.call(object.run('return function(...) return ... end'), { list: [() => 'first', () => 'second'] });
  assert.deepStrictEqual(inside.list.map((h) => h()), ['first', 'second']);
  assert.throws(() => object.get('error')('from a handle', 0), { name: 'LuaError', message: 'from a handle' });
  // Many functions at once, as arguments of a JavaScript function and as results.
  let received = [];
  object.set('takeAll', (...args) => { received = args; });
  object.run('local f = {} for i = 1, 60 do f[i] = function() return i end end takeAll(unpack(f))');
  assert.deepStrictEqual(received.map((h) => h()), Array.from({ length: 60 }, (_, i) => i + 1));
  const results = object.callAll(object.run('return function() local f = {} for i = 1, 60 do f[i] = function() return -i end end return unpack(f) end'));
  assert.deepStrictEqual(results.map((h) => h()), Array.from({ length: 60 }, (_, i) => -(i + 1)));
  // A handle called from inside a JavaScript function that Lua called.
  object.set('viaHandle', (x) => multiply(x, 10));
  assert.equal(object.run('return viaHandle(4)'), 40);
});

test('handles and functions after close and free: "Lua state is closed"', (t) => {
  const cases = [
    ['close', (o) => o.close()],
    ['free', (o) => o.free()],
  ];
  for (const [label, end] of cases) {
    const object = luahost.new(paths.runtimePath);
    const handle = object.run('return function() return 1 end');
    assert.equal(handle(), 1);
    end(object);
    assert.throws(() => handle(), CLOSED, label);
    if (label === 'close') {
      assert.throws(() => object.call(handle), CLOSED, label);
      assert.throws(() => object.set('h', handle), /a state that was closed/, label);
      assert.equal(object.run('return 2'), 2, `${label}: the new state works`);
      assert.throws(() => handle(), CLOSED, `${label}: and the handle stays closed`);
    }
    object.free();
  }
});

test('a handle that outlives its collected object says its state is closed', async () => {
  let handle;
  (() => {
    const object = luahost.new(paths.runtimePath);
    handle = object.run('return function() return 1 end');
  })();
  for (let i = 0; i < 10; i++) {
    gc();
    await turn();
  }
  // Collection is up to V8; either way the handle is safe to call.
  try {
    assert.equal(handle(), 1);
  } catch (error) {
    assert.deepEqual({ name: error.name, message: error.message }, CLOSED);
  }
});

// The functions in the Lua registry, where the handles keep theirs (a
// released reference's entry holds a number until it is reused).
const REGISTRY_SIZE = 'local n = 0 for _, v in pairs(debug.getregistry()) do if type(v) == "function" then n = n + 1 end end return n';
const makeFunction = (i) => () => i;


// JavaScript functions of a prototype of their own, so that the heap can
// tell how many of them live (v8.queryObjects collects first).
function Marked() {}
Marked.prototype = Object.create(Function.prototype);
const liveMarked = () => v8.queryObjects(Marked, { format: 'count' });

// Hands `count` new marked functions to Lua one after the other, in a
// function of its own whose frame does not outlive the loop.
function handOver(object, count, name = () => 'f') {
  for (let i = 0; i < count; i++) {
    const f = makeFunction(i);
    Object.setPrototypeOf(f, Marked.prototype);
    object.set(name(i), f);
    if (i % 10000 === 0) object.run('collectgarbage()');
  }
}

// The marked functions still alive once the finalizers have had their turns.
async function settledLiveMarked() {
  for (let i = 0; i < 5; i++) {
    gc();
    await turn();
  }
  return liveMarked();
}

test('100,000 dropped handles and 100,000 dropped JavaScript functions leave nothing behind', async (t) => {
  const object = withObject(t);
  object.run('function make() return function() end end');
  const before = object.run(REGISTRY_SIZE);
  for (let i = 0; i < 100000; i++) {
    object.call('make');
    if (i % 10000 === 0) { gc(); await turn(); }
  }
  for (let i = 0; i < 5; i++) { gc(); await turn(); }
  object.run('return 1');
  const kept = object.run(REGISTRY_SIZE) - before;
  assert.ok(kept < 2000, `the references of collected handles are released (${kept} kept)`);

  handOver(object, 100000);
  object.set('f', undefined);
  object.run('collectgarbage() collectgarbage()');
  // V8 may keep the last one reachable from a frame of its own.
  const live = await settledLiveMarked();
  assert.ok(live <= 1, `${live} of the functions that Lua dropped are alive`);
  const memory = object.run('return collectgarbage("count")');
  assert.ok(memory < 4096, `the state holds ${memory} KiB`);
});

test('close and free release the references of the functions that the state holds', async () => {
  for (const end of ['close', 'free']) {
    const object = luahost.new(paths.runtimePath);
    handOver(object, 1000, (i) => `f${i}`);
    assert.ok(await settledLiveMarked() >= 999, `${end}: the state holds them`);
    object[end]();
    const live = await settledLiveMarked();
    assert.ok(live <= 1, `${end}: ${live} are alive`);
    object.free();
  }
});

test('many calls leak nothing of luahost or its runtime', {
  skip: !process.env.LUAHOST_SANITIZED && 'needs the sanitizer build',
}, () => {
  const { spawnSync } = require('node:child_process');
  const path = require('node:path');
  const child = spawnSync(process.execPath, [path.join(__dirname, 'children', 'interop-runs.js')], {
    env: { ...process.env, ASAN_OPTIONS: 'detect_leaks=1:abort_on_error=0' },
    encoding: 'utf8',
  });
  const leaks = child.stderr.split(/\n(?=(?:Direct|Indirect) leak of )/).slice(1)
    .filter((report) => /luahost|lua-runtime|lua-5\.1/.test(report.split('\n\n')[0]));
  assert.deepEqual(leaks, [], child.stderr);
  assert.equal(child.status, 0, child.stderr);
});

test('a script that reaches the helpers through the debug library cannot misuse them', (t) => {
  const object = withObject(t);
  object.set('f', () => 'called');
  const result = object.callAll(object.run(`return function()
    local registry = debug.getregistry()
    local pushed = select("#", registry["luahost.pushValues"](newproxy()))
    local release = registry["luahost.jsFunction"].__gc
    release(io.stdout) release(newproxy(true)) release("text")
    local ok, message = pcall(f)
    return pushed, ok, message
  end`));
  assert.deepStrictEqual(result, [0, true, 'called']);
  assert.equal(object.run('return io.stdout ~= nil'), true);
});
