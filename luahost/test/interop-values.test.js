'use strict';
// set, get, run, call and callAll: values both ways by the exact conversions,
// the errors of values that have no counterpart, and LuaError.
const test = require('node:test');
const assert = require('node:assert/strict');
const paths = require('../../test/support/paths');
const { installIpcRecorder } = require('../../test/support/ipc');
const { luaObjectFor } = require('../../test/support/lua-object');

const luahost = require(paths.luahostPath);
const ipc = installIpcRecorder();

const withObject = (t) => luaObjectFor(t, paths.runtimePath, ipc);
const bytes = (...list) => new Uint8Array(list);

function sharedAndCyclic() {
  const leaf = { v: 1 };
  const root = { a: leaf, b: leaf, list: [leaf, leaf] };
  root.self = root;
  return root;
}

// Each row: a JavaScript value, what comes back after a trip into Lua and
// out again, and a Lua check of what Lua received (v is the value there).
const ROWS = [
  ['undefined', undefined, undefined, 'v == nil'],
  ['null', null, undefined, 'v == nil'],
  ['true', true, true, 'v == true'],
  ['false', false, false, 'v == false'],
  ['an integer', 42, 42, 'v == 42'],
  ['a fraction', 9.99, 9.99, 'v == 9.99'],
  ['a large number', 2 ** 53 + 2, 2 ** 53 + 2, 'v == 2^53 + 2'],
  ['-0', -0, -0, '1 / v == -1 / 0'],
  ['NaN', NaN, NaN, 'v ~= v'],
  ['Infinity', Infinity, Infinity, 'v == 1 / 0'],
  ['-Infinity', -Infinity, -Infinity, 'v == -1 / 0'],
  ['a bigint', 2n ** 70n + 2n ** 20n, 2 ** 70 + 2 ** 20, 'v == 2^70 + 2^20'],
  ['a negative bigint', -(2n ** 60n), -(2 ** 60), 'v == -2^60'],
  ['a text', 'héllo', 'héllo', 'v == "h\\195\\169llo"'],
  ['an empty text', '', '', 'v == ""'],
  ['a text with a zero', 'a\0b', 'a\0b', 'v == "a\\0b"'],
  ['a lone surrogate', 'x\uD800y', 'x\uFFFDy', 'v == "x\\239\\191\\189y"'],
  ['bytes that are text', Buffer.from('text'), 'text', 'v == "text"'],
  ['bytes that are not text', bytes(0xff, 0, 0x41), bytes(0xff, 0, 0x41), 'v == "\\255\\0A"'],
  ['an ArrayBuffer', bytes(0xc3, 0x28).buffer, bytes(0xc3, 0x28), 'v == "\\195("'],
  ['a DataView', new DataView(bytes(1, 2, 0xfe, 4).buffer, 1, 2), bytes(2, 0xfe), 'v == "\\2\\254"'],
  ['a Uint16Array', new Uint16Array([0x4241]), 'AB', 'v == "AB"'],
  ['an array', [1, 'two', [3]], [1, 'two', [3]], 'v[1] == 1 and v[2] == "two" and v[3][1] == 3 and #v == 3'],
  ['an array with a hole', [1, undefined, 3], { 1: 1, 3: 3 }, 'v[1] == 1 and v[2] == nil and v[3] == 3'],
  ['an empty array', [], {}, 'next(v) == nil'],
  ['a plain object', { a: 1, b: { c: 'd' } }, { a: 1, b: { c: 'd' } }, 'v.a == 1 and v.b.c == "d"'],
  ['an object with a "1" key', { 1: 'one' }, { 1: 'one' }, 'v["1"] == "one" and v[1] == nil'],
  ['an object without a prototype', Object.assign(Object.create(null), { k: true }), { k: true }, 'v.k == true'],
  ['a __proto__ key', JSON.parse('{"__proto__": {"x": 1}}'), JSON.parse('{"__proto__": {"x": 1}}'), 'v.__proto__.x == 1'],
  ['a Map', new Map([[1, 'one'], [2, 'two']]), ['one', 'two'], 'v[1] == "one" and v[2] == "two"'],
  ['a Map of other keys', new Map([[true, 1], [1.5, 2], ['k', 3]]), { true: 1, 1.5: 2, k: 3 },
    'v[true] == 1 and v[1.5] == 2 and v.k == 3'],
  ['shared and cyclic objects', sharedAndCyclic(), sharedAndCyclic(),
    'v.a == v.b and v.list[1] == v.a and v.list[2] == v.a and v.self == v'],
];

// The trips a value can take into Lua and back.
const TRIPS = [
  ['call(identity, v)', (o, v) => o.call('identity', v)],
  ['a handle of identity', (o, v) => o.get('identity')(v)],
  ['set, then get', (o, v) => { o.set('stored', v); return o.get('stored'); }],
  ['a JavaScript function\'s result, then run', (o, v) => { o.set('give', () => v); return o.run('return give()'); }],
  ['a JavaScript function\'s argument', (o, v) => {
    let received;
    o.set('take', (x) => { received = x; });
    o.call('relay', v);
    return received;
  }],
];

// Deep equality with shared objects and cycles compared by their structure.
function assertSameValue(actual, expected, label) {
  if (expected !== null && typeof expected === 'object' && expected.self === expected) {
    assert.equal(actual.self, actual, `${label}: the cycle`);
    assert.equal(actual.a, actual.b, `${label}: the shared object`);
    assert.equal(actual.list[0], actual.a, `${label}: shared inside an array`);
    assert.deepEqual(actual.a, { v: 1 }, label);
    return;
  }
  assert.deepStrictEqual(actual, expected, label);
}

test('each value goes into Lua as its table says and comes back equal, by every trip', (t) => {
  const object = withObject(t);
  object.run('function identity(...) return ... end function relay(v) take(v) end');
  for (const [label, value, back, luaCheck] of ROWS) {
    assert.equal(object.call(object.run(`return function(v) return ${luaCheck} end`), value), true,
      `${label}: what Lua received`);
    for (const [trip, go] of TRIPS) assertSameValue(go(object, value), back, `${label}, by ${trip}`);
  }
});

test('Lua values come out exactly', (t) => {
  const object = withObject(t);
  const cases = [
    ['return 9.99', 9.99],
    ['return 2^31', 2 ** 31],
    ['return -0', -0],
    ['return 0/0', NaN],
    ['return "text"', 'text'],
    ['return "\\255"', bytes(0xff)],
    ['return "\\237\\160\\128"', bytes(0xed, 0xa0, 0x80)],
    ['return "\\192\\128"', bytes(0xc0, 0x80)],
    ['return {}', {}],
    ['return {1, 2, 3}', [1, 2, 3]],
    ['return {[1] = 1, [2] = 2, [4] = 4}', { 1: 1, 2: 2, 4: 4 }],
    ['return {[0] = 0, 1}', { 0: 0, 1: 1 }],
    ['return {[1.5] = "a", [2^53] = "b", [-1] = "c", [1/0] = "d"}', { 1.5: 'a', '9.007199254741e+15': 'b', '-1': 'c', inf: 'd' }],
    ['return {[true] = 1, [false] = 0}', { true: 1, false: 0 }],
    ['return {__proto__ = {admin = true}}', JSON.parse('{"__proto__": {"admin": true}}')],
    ['return coroutine.create(function() end)', undefined],
    ['return newproxy()', undefined],
    ['return io.stdout', undefined],
  ];
  for (const [source, expected] of cases) assert.deepStrictEqual(object.run(source), expected, source);
  const keyed = object.run('return {[{}] = 1}');
  assert.match(Object.keys(keyed)[0], /^table: /);
  assert.equal(typeof object.run('return print'), 'function');
});

test('run takes bytes as they are, names its chunk, and returns the first result', (t) => {
  const object = withObject(t);
  assert.deepStrictEqual(object.run(Buffer.from('return "\xe9\x00z"', 'latin1')), bytes(0xe9, 0, 0x7a));
  assert.deepStrictEqual(object.run(new TextEncoder().encode('return "é"').buffer), 'é');
  assert.equal(object.run('return 1, 2, 3'), 1);
  assert.equal(object.run(''), undefined);
  assert.deepStrictEqual(object.callAll(object.run('return function() return 1, nil, 3 end')), [1, undefined, 3]);
  assert.deepStrictEqual(object.callAll('select', 2, 'a', 'b', 'c'), ['b', 'c']);
  assert.equal(object.call('select', '#'), 0);
  const cases = [
    [{}, /^\(run\):1: /],
    [{ name: '@script.lua' }, /^script\.lua:1: /],
    [{ name: '=stdin' }, /^stdin:1: /],
    [{ name: 'return' }, /^\[string "return"\]:1: /],
  ];
  for (const [options, message] of cases) {
    assert.throws(() => object.run('\nerror("x", 1)'.slice(1), options), { name: 'LuaError', message }, JSON.stringify(options));
  }
});

test('a state is made on the first call; globals are shared with dostring', (t) => {
  const object = withObject(t);
  assert.equal(object.get('x'), undefined);
  object.set('x', 5);
  assert.equal(object.dostring('return x'), 5);
  object.dostring('y = {1, 2}');
  assert.deepStrictEqual(object.get('y'), [1, 2]);
  object.close();
  assert.equal(object.get('x'), undefined);
});

test('values that have no Lua counterpart fail with the path to them, and change nothing', (t) => {
  const object = withObject(t);
  object.run('calls = 0 function count() calls = calls + 1 end');
  object.set('kept', 'before');
  let deep = 1;
  for (let i = 0; i < 200; i++) deep = [deep];
  const cases = [
    [() => object.set('kept', Symbol('s')), TypeError, /^kept is a symbol/],
    [() => object.set('queue', { jobs: [0, 1, 2, { when: new Date() }] }), TypeError, /^queue\.jobs\[3\]\.when is an object that is not plain/],
    [() => object.call('count', 1, { when: Promise.resolve() }), TypeError, /^args\[1\]\.when /],
    [() => object.call('count', { 'a key': new (class Thing {})() }), TypeError, /^args\[0\]\["a key"\] /],
    [() => object.set('kept', 2n ** 64n + 1n), TypeError, /^kept is a bigint that no Lua number holds exactly/],
    [() => object.set('kept', new Map([[undefined, 1]])), TypeError, /^kept \(a key of the Map\) is undefined/],
    [() => object.set('kept', new Map([[NaN, 1]])), TypeError, /cannot be a key/],
    [() => object.set('kept', new (class Point { constructor() { this.x = 1; } })()), TypeError, /^kept is an object that is not plain/],
    [() => object.set('kept', new WeakMap()), TypeError, /not plain/],
    [() => object.set('kept', [deep]), RangeError, /nested deeper than 200 levels/],
    [() => object.call('count', { ok: 1, bad: Symbol('late') }), TypeError, /^args\[0\]\.bad is a symbol/],
  ];
  for (const [attempt, type, message] of cases) assert.throws(attempt, (e) => e instanceof type && message.test(e.message), String(message));
  assert.equal(object.get('kept'), 'before');
  assert.equal(object.get('calls'), 0);
  // 200 levels fit, both ways.
  object.set('deep', deep);
  assert.deepStrictEqual(object.get('deep'), deep);
  assert.throws(() => object.run('local t = {} local c = t for i = 1, 200 do c[1] = {} c = c[1] end return t'),
    { name: 'RangeError', message: /nested deeper than 200 levels/ });
});

test('wrong arguments and a freed object are TypeErrors that say what is wrong', (t) => {
  const object = withObject(t);
  const other = withObject(t);
  const foreign = other.run('return function() end');
  const cases = [
    [() => object.set(1, 2), /^set: takes a global's name/],
    [() => object.set('x'), /^set: takes a global's name/],
    [() => object.get(), /^get: takes a global's name/],
    [() => object.get(1), /^get: takes a global's name/],
    [() => object.run(5), /^run: takes the code/],
    [() => object.run(), /^run: takes the code/],
    [() => object.run('return 1', 5), /^run: the options must be/],
    [() => object.run('return 1', { name: 5 }), /^run: the options must be/],
    [() => object.call(), /^call: takes a global's name or a Lua function handle/],
    [() => object.call(5), /^call: the function must be a global's name or a Lua function handle/],
    [() => object.callAll(() => 1), /^callAll: the function must be/],
    [() => object.call(foreign), /^call: the Lua function handle belongs to another Lua object/],
    [() => object.set('f', foreign), /^f is a Lua function handle of another Lua state/],
  ];
  for (const [attempt, message] of cases) assert.throws(attempt, { name: 'TypeError', message }, String(message));
  object.timeLimit = -1;
  assert.throws(() => object.run('return 1'), { name: 'TypeError', message: /^run: timeLimit and memoryLimit must be/ });
  object.timeLimit = undefined;
  object.free();
  for (const method of ['set', 'get', 'run', 'call', 'callAll']) {
    assert.throws(() => object[method]('x', 1), { name: 'TypeError', message: `${method}: the Lua object was freed` });
  }
});

test('JavaScript that a conversion sets off cannot run the object\'s scripts', (t) => {
  const object = withObject(t);
  const outcomes = [];
  const value = {
    get probe() {
      for (const attempt of [() => object.run('return 1'), () => object.get('x'), () => object.dostring('return 1'),
        () => object.close()]) {
        try { attempt(); outcomes.push('ran'); } catch (e) { outcomes.push(e.message); }
      }
      return 1;
    },
  };
  object.set('x', value);
  assert.deepStrictEqual(outcomes, [
    'run: refused while the object converts a value (from JavaScript that the conversion runs)',
    'get: refused while the object converts a value (from JavaScript that the conversion runs)',
    'Invalid argument', 'Invalid argument']);
  assert.deepStrictEqual(object.get('x'), { probe: 1 });
});

test('Lua errors are LuaErrors with Lua\'s message and traceback; nothing goes to stderr', (t) => {
  const object = withObject(t);
  assert.ok(luahost.LuaError.prototype instanceof Error);
  const cases = [
    [() => object.run('error("boom")'), { message: '(run):1: boom' }],
    [() => object.run('error("no position", 0)'), { message: 'no position' }],
    [() => object.run('error(42)'), { message: '(run):1: 42' }],
    [() => object.run('error(42, 0)'), { message: '42', luaValue: 42 }],
    [() => object.run('error({code = 7})'), { message: '(error object is a table value)', luaValue: { code: 7 } }],
    [() => object.run('error()'), { message: '(error object is a nil value)', luaValue: undefined }],
    [() => object.run('return 1 +'), { message: "(run):1: unexpected symbol near '<eof>'", traceback: false }],
    [() => object.call('nothere'), { message: 'attempt to call a nil value' }],
    [() => object.callAll('error', 'from call', 0), { message: 'from call' }],
    [() => object.get('t'), { message: /^\(run\):1: no such global$/ }],
    [() => object.set('t', 1), { message: /^\(run\):1: read-only$/ }],
  ];
  object.run('setmetatable(_G, {__index = function(_, k) if k == "t" then error("no such global") end end, ' +
    '__newindex = function(_, k) if k == "t" then error("read-only") end end})');
  ipc.clear();
  for (const [attempt, expected] of cases) {
    let error;
    assert.throws(attempt, (e) => { error = e; return true; });
    const label = String(expected.message);
    assert.ok(error instanceof luahost.LuaError, label);
    assert.equal(error.name, 'LuaError', label);
    if (expected.message instanceof RegExp) assert.match(error.message, expected.message);
    else assert.equal(error.message, expected.message);
    if (expected.traceback === false) assert.equal(error.luaTraceback, undefined, label);
    else assert.match(error.luaTraceback, /^stack traceback:/, label);
    assert.equal('luaValue' in error, 'luaValue' in expected, label);
    if ('luaValue' in expected) assert.deepStrictEqual(error.luaValue, expected.luaValue, label);
    assert.equal(error.cause, undefined, label);
  }
  assert.deepEqual(ipc.messages, []);
  const traced = assert.throws(() => object.run('local function inner() error("deep") end\nlocal function outer() inner() end\nouter()', { name: '@chain.lua' }),
    (e) => /chain\.lua:1: in function 'inner'/.test(e.luaTraceback) && /chain\.lua:2: in function 'outer'/.test(e.luaTraceback));
  void traced;
  const made = new luahost.LuaError('by hand', { luaTraceback: 'tb', cause: 1 });
  assert.deepStrictEqual([made.message, made.luaTraceback, made.cause, 'luaValue' in made], ['by hand', 'tb', 1, false]);
});

test('output still goes over the channels', (t) => {
  const object = withObject(t);
  object.run('_luastdout("out", 1) _luastdwarn("warn")');
  object.call('_luastderr', 'err');
  assert.deepEqual(ipc.messages.map((m) => [m.channel, m.payload[0]]), [
    ['asynchronous-luastdout', ['out', '1']],
    ['asynchronous-luastdwarn', ['warn']],
    ['asynchronous-luastderr', ['err']],
  ]);
});

test('run and dostring agree wherever dostring\'s conversion is exact', (t) => {
  const object = withObject(t);
  const chunks = [
    'return 1', 'return -7', 'return 2147483647', 'return -2147483648', 'return true', 'return false', 'return nil',
    'return', 'return {}', 'return {a = 1, b = {c = true, d = {e = -3}}}', 'return {[0] = 5, [-1] = 6}',
    'return {x = false, ["with space"] = 0}', 'local t = {} return {x = t, y = t}',
    'local t = {} t.me = t return t', 'local a, b = {}, {} a.b = b b.a = a return {a = a}',
    'local t = {} for i = 1, 50 do t["k" .. i] = i end return t',
  ];
  for (const chunk of chunks) {
    const fromRun = object.run(chunk);
    const fromDostring = object.dostring(chunk);
    assert.deepStrictEqual(fromRun, fromDostring, chunk);
  }
  const shared = object.run('local t = {} return {x = t, y = t}');
  assert.equal(shared.x, shared.y);
});

test('a runtime without the exports that the methods need: they name them, and dostring works', (t) => {
  const object = luaObjectFor(t, paths.fixturePath('no-lua_pushcclosure-luaL_ref'));
  const missing = 'needs Lua API functions that the runtime library does not export: lua_pushcclosure, luaL_ref';
  const calls = [['set', 'x', 1], ['get', 'x'], ['run', 'return 1'], ['call', 'print'], ['callAll', 'print']];
  for (const [method, ...args] of calls) {
    assert.throws(() => object[method](...args), { name: 'Error', message: `${method} ${missing}` }, method);
  }
  assert.equal(object.dostring('x = 6 return x * 7'), 42);
});
