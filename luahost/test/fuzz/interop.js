'use strict';
// The fuzzing kind of JavaScript values handed to Lua and back: a case is a
// recipe of nodes (numbers at the edges, texts with lone surrogates, bytes in
// every view, arrays with holes, plain and prototype-less objects, Maps,
// functions, bigints, values without a Lua counterpart), shared and cyclic
// where it says so, and deep chains; run() builds the value, sends it through
// call, set/get and a JavaScript function's result, and checks each trip
// against the documented rules computed here.
const assert = require('node:assert/strict');
const paths = require('../../../test/support/paths');

const luahost = require(paths.luahostPath);

const MAX_DEPTH = 200;
const NUMBERS = [0, -0, 1, -1, 1.5, 2 ** 31, -(2 ** 31), 2 ** 53, 2 ** 53 + 2, 1e300, -1e-300, 5e-324,
  Number.MAX_VALUE, NaN, Infinity, -Infinity, 0.1, 123456789.125];
const BIGINTS = ['0', '1', '-1', '9007199254740992', '9007199254740993', '18446744073709551616',
  '-170141183460469231731687303715884105728', '12345678901234567890123'];
const KEY_TEXTS = ['a', 'b', 'key', '', ' ', 'é', '__proto__', 'constructor', 'length', 'toString', 'x y', '0', '01', '-1'];
const VIEWS = ['Uint8Array', 'Buffer', 'ArrayBuffer', 'DataView', 'Int16Array', 'Float64Array'];

function randomText(rng) {
  const units = [];
  const length = rng.chance(0.05) ? rng.between(100, 3000) : rng.between(0, 8);
  for (let i = 0; i < length; i++) {
    units.push(rng.weighted([
      [6, () => rng.between(0x20, 0x7e)],
      [2, () => rng.between(0x80, 0x7ff)],
      [1, () => rng.between(0x800, 0xffff)],
      [1, () => rng.pick([0, 0xd800, 0xdc00, 0xdbff, 0xfffd])],
    ])());
  }
  return units;
}

// --- the recipe --------------------------------------------------------------
// nodes[i] is { t, ... }; a container's children are node indexes, earlier
// ones where they are shared (which makes cycles when one encloses the other).
function generate(rng) {
  const nodes = [];
  const add = (node) => { nodes.push(node); return nodes.length - 1; };
  const containers = [];
  const leaf = () => rng.weighted([
    [3, () => add({ t: 'number', v: rng.below(NUMBERS.length) })],
    [1, () => add({ t: 'bigint', v: rng.pick(BIGINTS) })],
    [3, () => add({ t: 'string', units: randomText(rng) })],
    [2, () => add({ t: 'bytes', view: rng.pick(VIEWS), bytes: randomText(rng).map((u) => u & 0xff) })],
    [1, () => add({ t: rng.pick(['undefined', 'null', 'true', 'false']) })],
    [1, () => add({ t: 'function', tag: rng.below(1000) })],
    [rng.chance(0.1) ? 1 : 0, () => add({ t: 'bad', kind: rng.pick(['symbol', 'date', 'instance', 'promise']) })],
  ])();
  const value = (depth) => {
    if (containers.length > 0 && rng.chance(0.1)) return rng.pick(containers);
    if (depth > 4 || rng.chance(0.45)) return leaf();
    const kind = rng.weighted([[3, 'array'], [3, 'object'], [1, 'bare'], [1, 'map']]);
    const node = add({ t: kind });
    containers.push(node);
    const count = rng.between(0, 6);
    if (kind === 'array') {
      nodes[node].items = Array.from({ length: count }, () => (rng.chance(0.1) ? -1 : value(depth + 1)));
    } else if (kind === 'map') {
      // Keys of one sort per Map, so that no two name the same property.
      const sort = rng.pick(['integers', 'texts']);
      const used = new Set();
      nodes[node].entries = [];
      for (let i = 0; i < count; i++) {
        const key = sort === 'integers' ? rng.between(1, 6) : rng.pick(['k', 'm', 'n', 'é', 'long key', 'true!']);
        if (used.has(key)) continue;
        used.add(key);
        nodes[node].entries.push([key, value(depth + 1)]);
      }
      if (sort === 'texts' && rng.chance(0.3)) nodes[node].entries.push([rng.chance(0.5), value(depth + 1)]);
    } else {
      const keys = [...new Set(Array.from({ length: count }, () => rng.pick(KEY_TEXTS)))];
      nodes[node].keys = keys;
      nodes[node].values = keys.map(() => value(depth + 1));
    }
    return node;
  };
  // Now and then a deep chain of arrays around a leaf: with shared tables
  // inside, how deep each is first met depends on the order of the walk,
  // which is Lua's own on the way back.
  const chain = rng.chance(0.15) ? rng.between(190, 210) : 0;
  const root = chain > 0 ? leaf() : value(0);
  return { nodes, root, chain, via: rng.pick(['call', 'setget', 'result', 'argument']) };
}

// --- building the value --------------------------------------------------------

function buildBytes({ view, bytes }) {
  const raw = new Uint8Array(bytes);
  switch (view) {
    case 'Buffer': return Buffer.from(raw);
    case 'ArrayBuffer': return raw.buffer;
    case 'DataView': return new DataView(raw.buffer);
    case 'Int16Array': return new Int16Array(raw.buffer, 0, raw.length >> 1);
    case 'Float64Array': return new Float64Array(raw.buffer, 0, raw.length >> 3);
    default: return raw;
  }
}

function build({ nodes, root, chain }) {
  const made = new Map();
  const make = (index) => {
    if (index === -1) return undefined;
    if (made.has(index)) return made.get(index);
    const node = nodes[index];
    let v;
    switch (node.t) {
      case 'number': v = NUMBERS[node.v]; break;
      case 'bigint': v = BigInt(node.v); break;
      case 'string': v = String.fromCharCode(...node.units); break;
      case 'bytes': v = buildBytes(node); break;
      case 'undefined': v = undefined; break;
      case 'null': v = null; break;
      case 'true': v = true; break;
      case 'false': v = false; break;
      case 'function': v = () => node.tag; break;
      case 'bad': v = { symbol: Symbol('s'), date: new Date(0), instance: new (class Thing {})(), promise: Promise.resolve() }[node.kind]; break;
      case 'array': v = []; made.set(index, v); node.items.forEach((item, i) => { if (item !== -1) v[i] = make(item); else v.length = i + 1; }); v.length = node.items.length; return v;
      case 'object': case 'bare':
        v = node.t === 'bare' ? Object.create(null) : {};
        made.set(index, v);
        node.keys.forEach((key, i) => { Object.defineProperty(v, key, { value: make(node.values[i]), enumerable: true, writable: true, configurable: true }); });
        return v;
      case 'map': v = new Map(); made.set(index, v); for (const [key, item] of node.entries) v.set(key, make(item)); return v;
      default: throw new Error(`unknown node ${node.t}`);
    }
    made.set(index, v);
    return v;
  };
  let value = make(root);
  for (let i = 0; i < chain; i++) value = [value];
  return value;
}

// --- the rules ---------------------------------------------------------------

const encoder = new TextEncoder();
const strictDecoder = new TextDecoder('utf-8', { fatal: true });

function bytesOf(value) {
  if (value instanceof ArrayBuffer) return new Uint8Array(value);
  return new Uint8Array(value.buffer, value.byteOffset, value.byteLength);
}

// Lua's view of a value: { lua: 'nil' | 'boolean' | 'number' | 'string' |
// 'table' | 'function', ... }, one record per JavaScript object (so sharing
// and cycles carry over), or a thrown description.
function toLua(value) {
  const seen = new Map();
  const convert = (v, depth) => {
    if (v === undefined || v === null) return { lua: 'nil' };
    switch (typeof v) {
      case 'boolean': return { lua: 'boolean', v };
      case 'number': return { lua: 'number', v };
      case 'bigint': {
        const n = Number(v);
        if (!Number.isFinite(n) || BigInt(n) !== v) throw new TypeError('bigint');
        return { lua: 'number', v: n };
      }
      case 'string': return { lua: 'string', bytes: encoder.encode(v) };
      case 'function': {
        if (seen.has(v)) return seen.get(v);
        const record = { lua: 'function', js: v };
        seen.set(v, record);
        return record;
      }
      case 'symbol': throw new TypeError('symbol');
      default: break;
    }
    if (v instanceof ArrayBuffer || ArrayBuffer.isView(v)) return { lua: 'string', bytes: new Uint8Array(bytesOf(v)) };
    if (depth >= MAX_DEPTH) throw new RangeError('depth');
    if (seen.has(v)) return seen.get(v);
    const table = { lua: 'table', entries: [] };
    seen.set(v, table);
    if (Array.isArray(v)) {
      for (let i = 0; i < v.length; i++) {
        const item = convert(v[i], depth + 1);
        if (item.lua !== 'nil') table.entries.push([{ lua: 'number', v: i + 1 }, item]);
      }
    } else if (v instanceof Map) {
      for (const [key, item] of v) {
        const k = convert(key, depth + 1);
        const converted = convert(item, depth + 1);
        if (converted.lua !== 'nil') table.entries.push([k, converted]);
      }
    } else {
      const prototype = Object.getPrototypeOf(v);
      if (prototype !== Object.prototype && prototype !== null) throw new TypeError('not plain');
      for (const key of Object.keys(v)) {
        const item = convert(v[key], depth + 1);
        if (item.lua !== 'nil') table.entries.push([{ lua: 'string', bytes: encoder.encode(key) }, item]);
      }
    }
    return table;
  };
  return convert(value, 0);
}

// What the exact conversion gives for Lua's view.
function toJs(record) {
  const made = new Map();
  const convert = (r) => {
    switch (r.lua) {
      case 'nil': return undefined;
      case 'boolean': case 'number': return r.v;
      case 'string': {
        try { return strictDecoder.decode(r.bytes); } catch { return new Uint8Array(r.bytes); }
      }
      case 'function': return { handleOf: r.js };
      default: break;
    }
    if (made.has(r)) return made.get(r);
    const n = r.entries.length;
    const sequence = n > 0 && r.entries.every(([k]) => k.lua === 'number') &&
      new Set(r.entries.map(([k]) => k.v)).size === n && r.entries.every(([k]) => Number.isInteger(k.v) && k.v >= 1 && k.v <= n);
    if (sequence) {
      const array = [];
      made.set(r, array);
      for (const [k, item] of [...r.entries].sort((a, b) => a[0].v - b[0].v)) array[k.v - 1] = convert(item);
      return array;
    }
    const object = {};
    made.set(r, object);
    for (const [k, item] of r.entries) {
      const name = k.lua === 'string' ? new TextDecoder().decode(k.bytes) : String(k.v);
      Object.defineProperty(object, name, { value: convert(item), enumerable: true, writable: true, configurable: true });
    }
    return object;
  };
  return convert(record);
}

// The same shape, with sharing matched one to one; property order is Lua's.
function assertSame(actual, expected, where, pairs = new Map()) {
  if (expected instanceof Uint8Array) {
    assert.ok(actual instanceof Uint8Array && Buffer.from(actual).equals(Buffer.from(expected)), `${where}: bytes`);
    return;
  }
  if (expected && expected.handleOf) {
    assert.equal(typeof actual, 'function', `${where}: a handle`);
    const tag = expected.handleOf();
    assert.equal(actual(), tag, `${where}: the handle calls the function`);
    return;
  }
  if (typeof expected !== 'object' || expected === null) {
    assert.ok(Object.is(actual, expected), `${where}: ${String(actual)} is not ${String(expected)}`);
    return;
  }
  if (pairs.has(expected)) {
    assert.equal(actual, pairs.get(expected), `${where}: the shared object`);
    return;
  }
  pairs.set(expected, actual);
  assert.equal(Array.isArray(actual), Array.isArray(expected), `${where}: an array or not`);
  if (!Array.isArray(actual)) assert.equal(Object.getPrototypeOf(actual), Object.prototype, `${where}: prototype`);
  assert.deepEqual(Object.keys(actual).sort(), Object.keys(expected).sort(), `${where}: keys`);
  for (const key of Object.keys(expected)) assertSame(actual[key], expected[key], `${where}.${key}`, pairs);
}

const TRIPS = {
  call: (o, v) => o.call('identity', v),
  setget: (o, v) => { o.set('stored', v); return o.get('stored'); },
  result: (o, v) => { o.set('give', () => v); return o.run('return give()'); },
  argument: (o, v) => { let got; o.set('take', (x) => { got = x; }); o.call('relay', v); return got; },
};

function run(recipe) {
  const value = build(recipe);
  let expected;
  let failure = null;
  try {
    expected = toJs(toLua(value));
  } catch (error) {
    failure = error.constructor;
  }
  const object = luahost.new(paths.runtimePath);
  try {
    object.run('function identity(...) return ... end function relay(v) take(v) end kept = "kept"');
    const trip = TRIPS[recipe.via];
    if (failure) {
      assert.throws(() => trip(object, value), (e) => e instanceof failure || (recipe.via === 'result' && e.name === 'LuaError'),
        `fails as ${failure.name}`);
      assert.equal(object.get('kept'), 'kept', 'the state as it was');
    } else {
      assertSame(trip(object, value), expected, 'value');
    }
    assert.equal(object.run('return 40 + 2'), 42, 'the state works after');
  } finally {
    object.free();
  }
}

module.exports = { generate, run };
