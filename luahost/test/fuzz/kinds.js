'use strict';
// The kinds of generated cases. Each has generate(rng) -> a plain case (what
// is saved when it fails) and run(case), which throws on a wrong outcome. A
// crash is caught by the parent (see campaign.js): cases run in children.
const assert = require('node:assert/strict');
const paths = require('../../../test/support/paths');
const gen = require('./lua-gen');

const luahost = require(paths.luahostPath);

const bytesOf = (value) => Buffer.from(value);
const utf8 = (bytes) => Buffer.from(bytes).toString('utf8');

// Toward zero into a signed 32-bit integer; outside, NaN and infinities give INT32_MIN.
function int32(x) {
  if (!(x > -2147483649 && x < 2147483648)) return -2147483648;
  return Math.trunc(x) + 0;
}

// A result must be made of the documented types only.
function assertResultShape(value, seen = new Set()) {
  if (value === undefined || typeof value === 'boolean' || value instanceof ArrayBuffer) return;
  if (typeof value === 'number') {
    assert.ok(Number.isInteger(value) && value === int32(value) && !Object.is(value, -0), `number ${value}`);
    return;
  }
  assert.equal(typeof value, 'object', 'result type');
  assert.notEqual(value, null);
  if (seen.has(value)) return;
  seen.add(value);
  assert.ok(!Array.isArray(value));
  for (const key of Object.keys(value)) assertResultShape(value[key], seen);
}

// For the JavaScript of _luajs calls: objects of their own, made inside a run.
globalThis.__fuzzNewObject = () => luahost.new(paths.runtimePath);

function withObject(body) {
  const object = luahost.new(paths.runtimePath);
  globalThis.__fuzzObject = object;
  try {
    return body(object);
  } finally {
    delete globalThis.__fuzzObject;
    object.free();
  }
}

// A chunk that must not throw, whatever it does inside.
function run(object, source) {
  try {
    return object.dostring(source);
  } catch (error) {
    throw new Error(`dostring threw ${error && error.message}`);
  }
}

function assertStateUsable(object) {
  run(object, '__fuzz_unhook()');
  run(object, '__fuzz_drain()');
  assert.equal(run(object, 'return 40 + 2'), 42, 'the state after the program');
  object.close();
  assert.equal(run(object, 'return 40 + 2'), 42, 'a fresh state after close');
}

// --- Lua programs: random, mutated and hostile ------------------------------
const programs = {
  generate(rng) {
    const chunks = [];
    const count = rng.between(1, 3);
    for (let i = 0; i < count; i++) {
      const source = gen.program(rng);
      chunks.push(rng.chance(0.4) ? gen.mutate(rng, source, gen.program(rng)) : source);
    }
    // A memory limit makes allocations fail wherever the program reaches it.
    const memoryLimit = rng.pick([null, null, 256 * 1024, 1024 * 1024, 16 * 1024 * 1024]);
    return { chunks, memoryLimit };
  },
  run({ chunks, memoryLimit }) {
    withObject((object) => {
      for (const source of chunks) {
        run(object, gen.BUDGET_PRELUDE);
        if (memoryLimit !== null) object.memoryLimit = memoryLimit;
        assertResultShape(run(object, source));
        object.memoryLimit = undefined;
      }
      assertStateUsable(object);
    });
  },
};

// --- Value trees, checked against the documented rules -----------------------
// The Lua side lists every table reached from the result with its entries in
// the order of `next`, which is the order the conversion walks them in.
const DUMP = `function __fuzz_dump(root)
  local ids, pending, out = {[root] = 1}, {root}, {}
  local function hex(s) return (string.gsub(s, ".", function(ch) return string.format("%02x", string.byte(ch)) end)) end
  local function num(x)
    if x ~= x then return "nan" elseif x == 1/0 then return "inf" elseif x == -1/0 then return "-inf" end
    return string.format("%.17g", x)
  end
  local function enc(v)
    local t = type(v)
    if t == "number" then return "n" .. num(v)
    elseif t == "string" then return "s" .. hex(v)
    elseif t == "boolean" then return v and "b1" or "b0"
    elseif t == "table" then
      if not ids[v] then pending[#pending + 1] = v ids[v] = #pending end
      return "t" .. ids[v]
    end
    return "o" .. t
  end
  local i = 1
  while pending[i] do
    local parts = {}
    for k, v in next, pending[i] do parts[#parts + 1] = enc(k) .. " " .. enc(v) end
    out[i] = table.concat(parts, " ")
    i = i + 1
  end
  return table.concat(out, "\\n")
end`;

function parseDump(text) {
  const decode = (token) => {
    const tag = token[0];
    const rest = token.slice(1);
    if (tag === 'n') return { type: 'number', value: rest === 'inf' ? Infinity : rest === '-inf' ? -Infinity : Number(rest) };
    if (tag === 's') return { type: 'string', bytes: Buffer.from(rest, 'hex') };
    if (tag === 'b') return { type: 'boolean', value: rest === '1' };
    if (tag === 't') return { type: 'table', id: Number(rest) };
    return { type: rest };
  };
  return text.split('\n').map((line) => {
    const tokens = line === '' ? [] : line.split(' ');
    const entries = [];
    for (let i = 0; i < tokens.length; i += 2) entries.push([decode(tokens[i]), decode(tokens[i + 1])]);
    return entries;
  });
}

const MAX_TABLE_DEPTH = 200;

// What dostring must give for table 1 of the dump, by the documented rules.
function expectedResult(tables) {
  const made = new Map();
  const keyName = (key) => {
    switch (key.type) {
      case 'number': return String(int32(key.value));
      case 'string': return utf8(key.bytes);
      case 'boolean': return String(key.value);
      case 'table': return '[object Object]';
      default: return 'undefined';
    }
  };
  const value = (v, level) => {
    switch (v.type) {
      case 'number': return int32(v.value);
      case 'string': return { bytes: v.bytes };
      case 'boolean': return v.value;
      case 'table': return table(v.id, level + 1);
      default: return undefined;
    }
  };
  const table = (id, level) => {
    if (level > MAX_TABLE_DEPTH) return undefined;
    if (made.has(id)) return made.get(id);
    const object = {};
    made.set(id, object);
    for (const [k, v] of tables[id - 1]) {
      Object.defineProperty(object, keyName(k), { value: value(v, level), writable: true, enumerable: true, configurable: true });
    }
    return object;
  };
  return table(1, 1);
}

// Compares a result with the expected graph: same shape, same key order, and
// the same sharing (one converted object per expected object, and back).
function assertSameGraph(actual, expected, where = 'result', pairs = new Map(), used = new Set()) {
  if (expected && expected.bytes) {
    assert.ok(actual instanceof ArrayBuffer, `${where}: an ArrayBuffer`);
    assert.ok(bytesOf(actual).equals(expected.bytes), `${where}: bytes`);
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
  assert.equal(typeof actual, 'object', `${where}: an object`);
  assert.ok(!used.has(actual), `${where}: one object for two tables`);
  assert.equal(Object.getPrototypeOf(actual), Object.prototype, `${where}: prototype`);
  pairs.set(expected, actual);
  used.add(actual);
  assert.deepEqual(Reflect.ownKeys(actual), Reflect.ownKeys(expected), `${where}: keys`);
  for (const key of Reflect.ownKeys(expected)) {
    const descriptor = Object.getOwnPropertyDescriptor(actual, key);
    assert.ok('value' in descriptor && descriptor.enumerable && descriptor.writable, `${where}.${key}: a data property`);
    assertSameGraph(descriptor.value, expected[key], `${where}.${String(key)}`, pairs, used);
  }
}

const KEY_STRINGS = ['1', '01', '-1', '0', '-0', '4294967295', '4294967294', '2147483648', 'a', 'b', 'length',
  'constructor', 'hasOwnProperty', 'é', '', ' ', 'true', 'undefined', '[object Object]', '-2147483648',
  '__proto__', 'toString', 'valueOf'];
const KEY_NUMBERS = ['1', '2', '3', '0', '-1', '-2^31', '2^31', '2^32', '2^31 - 1', '1.5', '-0.5', '1e300',
  '-1/0', '1/0', '4294967295', '4294967294', '-0', '2^53'];
const VALUE_NUMBERS = [...KEY_NUMBERS, '0/0', '-2147483648.5', '2147483647.9'];

function randomBytes(rng, length) {
  return Array.from({ length }, () => (rng.chance(0.7) ? rng.between(0x20, 0x7e) : rng.below(256)));
}

function keyExpression(rng, tables) {
  return rng.weighted([
    [4, () => rng.pick(KEY_NUMBERS)],
    [5, () => gen.luaString(rng.pick(KEY_STRINGS))],
    [1, () => gen.luaBytes(randomBytes(rng, rng.between(0, 6)))],
    [1, () => rng.pick(['true', 'false', 'print', 'CO', 'UD'])],
    [2, () => `N[${rng.between(1, tables)}]`],
  ])();
}

function valueExpression(rng, tables) {
  return rng.weighted([
    [3, () => rng.pick(VALUE_NUMBERS)],
    [3, () => gen.luaBytes(randomBytes(rng, rng.chance(0.05) ? rng.between(100, 5000) : rng.between(0, 12)))],
    [1, () => rng.pick(['true', 'false', 'print', 'CO', 'UD', 'nil'])],
    [4, () => `N[${rng.between(1, tables)}]`],
  ])();
}

const values = {
  generate(rng) {
    const tables = rng.between(1, 30);
    const lines = [`local N = {} for i = 1, ${tables} do N[i] = {} end`,
      'local CO, UD = coroutine.create(function() end), newproxy()'];
    const entries = rng.between(0, 80);
    for (let i = 0; i < entries; i++) {
      lines.push(`rawset(N[${rng.between(1, tables)}], ${keyExpression(rng, tables)}, ${valueExpression(rng, tables)})`);
    }
    if (rng.chance(0.25)) {
      lines.push(`do local t = N[${rng.between(1, tables)}] for i = 1, ${rng.between(150, 260)} do local u = {} ` +
        `t[${keyExpression(rng, tables)}] = u t = u end t.back = N[${rng.between(1, tables)}] end`);
    }
    lines.push('FUZZ_T = N[1]');
    return { build: lines.join('\n') };
  },
  run({ build }) {
    withObject((object) => {
      // rawset with a nil or NaN key fails: such a case builds less, but still checks.
      run(object, `${DUMP}\npcall(function() ${build} end)`);
      const result = run(object, 'return FUZZ_T');
      const dump = run(object, 'return __fuzz_dump(FUZZ_T)');
      assert.ok(dump instanceof ArrayBuffer, 'the dump');
      assertSameGraph(result, expectedResult(parseDump(utf8(dump))));
    });
  },
};

// --- Hostile output and _luajs calls ---------------------------------------
function outputArgument(rng) {
  return rng.weighted([
    [4, () => gen.luaBytes(randomBytes(rng, rng.chance(0.05) ? rng.between(1000, 100000) : rng.between(0, 20)))],
    [2, () => rng.pick(gen.NUMBERS)],
    [1, () => rng.pick(['nil', 'true', 'false', 'print', '{}'])],
    [1, () => `setmetatable({}, {__tostring = function() return ${rng.pick(['"shown"', '12', '{}', 'nil', 'error("no")', '"\\0z"'])} end})`],
  ])();
}

// What _luajs gives for a text, by the documented rules, evaluated here.
function expectedEvaluation(code) {
  const messageOf = (e) => {
    if (e !== null && (typeof e === 'object' || typeof e === 'function')) {
      try { return typeof e.message === 'string' ? e.message : ''; } catch { return ''; }
    }
    return String(e);
  };
  let result;
  try {
    result = (0, eval)(code);
    if (typeof result === 'function') result = result();
  } catch (e) {
    return [null, 22, Buffer.from(messageOf(e))];
  }
  return typeof result === 'string' ? [Buffer.from(result), 0] : [null, 0];
}

const PURE_JS = gen.JS_SNIPPETS.filter((code) => !code.includes('__fuzz'));

const bridges = {
  generate(rng) {
    const calls = Array.from({ length: rng.between(1, 12) }, () => (rng.chance(0.5)
      ? { channel: rng.pick(['out', 'err', 'warn']), args: Array.from({ length: rng.between(0, 6) }, () => outputArgument(rng)) }
      : { js: rng.pick(PURE_JS) }));
    return { calls };
  },
  run({ calls }) {
    const ipc = globalThis.__fuzzIpc;
    withObject((object) => {
      ipc.clear();
      // Lua records, for each call, what tostring gives for each argument
      // (false where it fails or is not text) or the _luajs results.
      const body = calls.map((call) => {
        if (call.js !== undefined) {
          return `log[#log + 1] = pack(_luajs(${gen.luaString(call.js)}))`;
        }
        const args = call.args.join(', ');
        return `do local args = pack(${args}) local texts = {n = args.n}
          for i = 1, args.n do local ok, s = pcall(tostring, args[i])
            texts[i] = ok and (type(s) == "string" or type(s) == "number") and tostring(s) or false end
          texts.ok, texts.error = pcall(_luastd${call.channel}, unpack(args, 1, args.n)) log[#log + 1] = texts end`;
      }).join('\n');
      const log = run(object, `local function pack(...) return {n = select("#", ...), ...} end
        local log = {}\n${body}\nreturn log`);
      assert.equal(typeof log, 'object', 'the log');
      const messages = ipc.messages.slice();
      let sent = 0;
      calls.forEach((call, i) => {
        const entry = log[i + 1];
        if (call.js !== undefined) {
          const got = Array.from({ length: entry.n }, (_, j) => (entry[j + 1] instanceof ArrayBuffer ? bytesOf(entry[j + 1]) : entry[j + 1] ?? null));
          assert.deepEqual(got, expectedEvaluation(call.js), `_luajs(${call.js})`);
          return;
        }
        const texts = Array.from({ length: entry.n }, (_, j) => entry[j + 1]);
        const quotable = texts.every((text) => text !== false);
        assert.equal(entry.ok, quotable, `call ${i}: raises exactly when an argument has no text (${entry.error && utf8(bytesOf(entry.error))})`);
        if (!quotable) return;
        const message = messages[sent++];
        assert.ok(message, `call ${i}: a message`);
        assert.equal(message.channel, `asynchronous-luastd${call.channel}`);
        assert.deepEqual(message.payload, [texts.map((t) => utf8(bytesOf(t)))], `call ${i}: the texts`);
      });
      assert.equal(messages.length, sent, 'no other messages');
    });
  },
};

module.exports = {
  programs, values, bridges, lifecycles: require('./lifecycles'), threads: require('./threads'),
  interop: require('./interop'), hostile: require('./hostile'),
};
