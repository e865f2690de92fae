'use strict';
// Random Lua programs for the fuzzing leg: statements and expressions over a
// few names, hostile snippets (deep nesting, big strings, failing
// metamethods, coroutines, string.format with %q, integers at -2^31), and
// token-level mutations of all of these. Every program ends: loops have small
// bounds, and the budget hook (see BUDGET_PRELUDE) stops what a mutation made
// endless or big.

// Numbers a mutation may put anywhere: none of them makes string.rep or a
// loop bound expensive, except through the budget.
const NUMBERS = ['0', '1', '-1', '2', '3', '7', '10', '255', '256', '0.5', '-2.5', '1e308', '-1e308',
  '2^31', '-2^31', '2^32', '2^53', '-2^53', '1/0', '-1/0', '0/0', '-0', '2147483647', '-2147483648',
  '4294967295', '65536'];

const STRINGS = ['""', '"x"', '"abc"', '"a\\0b"', '"\\255\\254"', '"%q"', '"%s%d"', '"\\n\\r\\t"',
  '"\\"quoted\\""', '"\\\\"', '"é€"', '"\\237\\160\\128"', '"1"', '"-2147483648"', '"0x10"', '" 12 "'];

const GLOBALS = ['a', 'b', 'c', 'd', 'T'];
const LOCALS = ['x', 'y', 'z'];

// JavaScript for _luajs, as Lua string literals: results of every type,
// throws of every kind, and calls back into the running object.
const JS_SNIPPETS = [
  '"text"', '"a\\u0000b"', '1 + 1', 'undefined', 'null', '({})', '[1, 2]', 'Symbol("s")', '10n',
  '"x".repeat(100000)', 'throw new Error("boom")', 'throw null', 'throw {}',
  'throw { get message() { throw new Error("getter") } }', '(function () { return "from a function" })',
  '(() => { throw new TypeError("from the call") })', '"\\ud800"', '"é€😀"', '}{',
  'new Proxy({}, { get() { throw new Error("proxy") } })',
  'String(globalThis.__fuzzObject.dostring("return 41 + 1"))',
  'globalThis.__fuzzObject.dostring("error(\'nested\')")',
  'globalThis.__fuzzObject.dostring("return _luajs(\'\\"deeper\\"\')")',
  '(() => { try { globalThis.__fuzzObject.close(); return "closed" } catch (e) { return e.message } })()',
  '(() => { try { globalThis.__fuzzObject.free(); return "freed" } catch (e) { return e.message } })()',
  '(() => { const o = globalThis.__fuzzNewObject(); const r = o.dostring("return _luajs(\'\\"inner\\"\')"); o.free(); return String(r) })()',
  '(() => { const o = globalThis.__fuzzNewObject(); o.dostring("x = {1, 2}"); return "dropped" })()',
  'globalThis.gc && globalThis.gc()',
];

const luaString = (text) => `"${Buffer.from(text, 'utf8').reduce((s, byte) => {
  if (byte === 0x22 || byte === 0x5c) return `${s}\\${String.fromCharCode(byte)}`;
  if (byte >= 0x20 && byte < 0x7f) return s + String.fromCharCode(byte);
  return `${s}\\${byte}`;
}, '')}"`;

// A Lua string literal holding exactly these bytes.
const luaBytes = (bytes) => `"${Array.from(bytes, (b) => `\\${b}`).join('')}"`;

function expression(rng, depth) {
  if (depth <= 0 || rng.chance(0.3)) return atom(rng);
  const e = () => expression(rng, depth - 1);
  return rng.weighted([
    [6, () => `(${e()} ${rng.pick(['+', '-', '*', '/', '%', '^', '..', '==', '~=', '<', '<=', '>', '>=', 'and', 'or'])} ${e()})`],
    [2, () => `(${rng.pick(['- ', 'not ', '#'])}${e()})`],
    [2, () => `{${e()}, ${e()}, k = ${e()}}`],
    [1, () => `{[${e()}] = ${e()}}`],
    [1, () => `function(...) return ${e()}, ... end`],
    [3, () => `${rng.pick(['tostring', 'tonumber', 'type', 'next', 'select', 'unpack'])}(${e()})`],
    [1, () => `select("#", ${e()}, ${e()})`],
    [2, () => `(pcall(error, ${e()}))`],
    [2, () => `string.format(${rng.pick(['"%q"', '"%s"', '"%d"', '"%5.2f|%x"', '"%c"', '"%-10s|"', '"%%"'])}, ${e()})`],
    [1, () => `string.rep(tostring(${e()}), ${rng.pick(['0', '3', '-1', '-2^31', '2^31', '0/0'])})`],
    [1, () => `string.sub(tostring(${e()}), ${rng.pick(NUMBERS)}, ${rng.pick(NUMBERS)})`],
    [1, () => `string.byte(tostring(${e()}), ${rng.pick(['1', '-1', '-2^31'])})`],
    [1, () => `(${e()})[${e()}]`],
    [1, () => `setmetatable({}, {__index = function(t, k) return ${e()} end})[${e()}]`],
    [1, () => `select(2, _luajs(${rng.pick(JS_SNIPPETS.map(luaString))}))`],
  ])();
}

function atom(rng) {
  return rng.weighted([
    [4, () => rng.pick(NUMBERS)],
    [3, () => rng.pick(STRINGS)],
    [1, () => rng.pick(['nil', 'true', 'false'])],
    [4, () => rng.pick(GLOBALS)],
    [1, () => rng.pick(['print', 'coroutine.create(function() end)', 'newproxy(true)', '{}', 'T'])],
  ])();
}

function statement(rng, depth) {
  const e = () => expression(rng, 3);
  const block = () => statements(rng, depth - 1, rng.between(1, 3));
  if (depth <= 0) return `${rng.pick(GLOBALS)} = ${e()}`;
  return rng.weighted([
    [5, () => `${rng.pick(GLOBALS)} = ${e()}`],
    [3, () => `local ${rng.pick(LOCALS)} = ${e()}`],
    [3, () => `T[${e()}] = ${e()}`],
    [2, () => `if ${e()} then ${block()} else ${block()} end`],
    [2, () => `for i = 1, ${rng.between(0, 20)} do ${block()} end`],
    [1, () => `for k, v in pairs(T) do ${block()} end`],
    [1, () => `do local n = 0 while n < ${rng.between(0, 20)} do n = n + 1 ${block()} end end`],
    [2, () => `local function f(p, q, ...) ${block()} return ${e()} end a = f(${e()})`],
    [3, () => `pcall(function() ${block()} end)`],
    [2, () => `${rng.pick(['_luastdout', '_luastderr', '_luastdwarn'])}(${e()}, ${e()})`],
    [2, () => `_luajs(${rng.pick(JS_SNIPPETS.map(luaString))})`],
    [4, () => hostile(rng)],
  ])();
}

function statements(rng, depth, count) {
  return Array.from({ length: count }, () => statement(rng, depth)).join('\n');
}

// Snippets that go for the edges of the runtime and the host.
function hostile(rng) {
  const n = rng.between(150, 260);
  return rng.pick([
    // Compiled apart, so that a nesting too deep fails that chunk only.
    () => `T.parsed = loadstring(${luaString(`return ${'('.repeat(n)}1${')'.repeat(n)}`)})`,
    () => `T.parsed = loadstring(${luaString(`return ${'{'.repeat(n)}${'}'.repeat(n)}`)})`,
    () => `T.parsed = loadstring(${luaString(`return ${'- '.repeat(n)}1`)})`,
    () => `T.parsed = loadstring(${luaString(`${'do '.repeat(n)}${'end '.repeat(n)}`)})`,
    () => `T.parsed = loadstring(${luaString(`return ${'function() return '.repeat(n >> 2)}1${' end'.repeat(n >> 2)}`)})`,
    () => `do local t = {} for i = 1, ${n} do t = {t, i} end T.deep = t end`,
    () => `do local t = {} t.self = t t[1] = {up = t, T} T.cycle = t end`,
    () => `do local big = string.rep(${rng.pick(['"ab"', '"\\0"', '"é"'])}, ${rng.between(1, 1 << 18)}) T.big = big ` +
      `_luastdout(#big, big:sub(1, 10)) local q = string.format("%q", big:sub(1, ${rng.between(0, 5000)})) end`,
    () => 'do local s = "" for i = 0, 255 do s = s .. string.char(i) end _luastdout(string.format("%q", s)) T.bytes = s end',
    () => `pcall(string.format, "%q", ${rng.pick(['nil', '{}', '1/0', '-0', '2^63'])})`,
    () => `pcall(string.format, "${rng.pick(['%100d', '%y', '%', '%-+ #0123d', '%.99f', '%5.3q'])}", 1)`,
    () => 'do local mt = {__index = function(t, k) error("index " .. tostring(k)) end, ' +
      '__newindex = function() error({}) end, __add = function() error() end, ' +
      '__concat = function(p, q) return {} end, __tostring = function() error("tostring") end, ' +
      '__eq = function() error("eq") end, __lt = function() return {} end, __len = function() error(nil) end, ' +
      '__call = function(self, ...) return ... end, __unm = function() return coroutine.yield() end} ' +
      'local o = setmetatable({}, mt) pcall(function() return o.x end) pcall(function() o.y = 1 end) ' +
      'pcall(function() return o + 1 end) pcall(function() return o .. "s" .. o end) ' +
      'pcall(_luastdout, o) pcall(tostring, o) pcall(function() return o == setmetatable({}, mt) end) ' +
      'pcall(function() return o < o end) pcall(function() return -o end) T.meta = o end',
    () => 'do local o = setmetatable({}, {__tostring = function() return {} end}) pcall(_luastdout, o, 1) end',
    () => 'do local p = newproxy(true) getmetatable(p).__gc = function() _luastdout("gc") _luajs("1") ' +
      'error("in gc") end T.proxy = p end',
    () => 'do local p = newproxy(true) getmetatable(p).__gc = function() _luajs("globalThis.__fuzzObject.dostring(\'return 1\')") end p = nil collectgarbage() end',
    () => 'do local co = coroutine.create(function(p) local q = coroutine.yield(p + 1) error("in co " .. tostring(q)) end) ' +
      'coroutine.resume(co, 1) coroutine.resume(co, 2) coroutine.resume(co) T.co = co end',
    () => `do local function nest(k) if k == 0 then return coroutine.yield(1) end ` +
      `return coroutine.wrap(function() return nest(k - 1) end)() end pcall(nest, ${n}) end`,
    () => 'pcall(coroutine.yield, 1) pcall(coroutine.resume, coroutine.running())',
    () => 'do local co = coroutine.wrap(function() _luastdout("in co") local v = _luajs("\\"js in co\\"") ' +
      'coroutine.yield(v) error("after") end) pcall(co) pcall(co) pcall(co) end',
    () => 'pcall(function() return select(2, pcall(function() coroutine.yield(1) end)) end)',
    () => 'do local function r(k) return 1 + r(k + 1) end pcall(r, 1) end',
    () => 'do local t = setmetatable({}, {}) getmetatable(t).__index = function(s, k) return s[k] end pcall(function() return t.x end) end',
    () => 'pcall(error, setmetatable({}, {__tostring = function() error("again") end}))',
    () => `error(${rng.pick(['nil', '{}', '"plain"', 'setmetatable({}, {__tostring = function() error("x") end})', '12'])})`,
    () => 'do local t = {} t[-2^31] = 1 t[2^31] = 2 t[-2^31 - 1] = 3 T.ints = t end',
    () => 'do local r = {#string.rep("x", -2^31), #string.rep("x", 2^31), select("#", unpack({}, -2^31, 2^31 - 1))} T.counts = r end',
    () => 'pcall(unpack, {}, 1, 1e6) pcall(string.char, 2^31) pcall(select, -2^31, 1)',
    () => `pcall(string.find, string.rep("a", 40), "${rng.pick(['(((', '%', '[a', '(()', '%b', '%f', '()()()()()()()()()()()()()()()()()()()()()()()()()()()()()()()()()'])}")`,
    () => 'pcall(load, coroutine.wrap(function() coroutine.yield("return ") coroutine.yield("1") end))',
    () => `pcall(loadstring, ${luaString('return ' + 'x.'.repeat(n) + 'y')})`,
    () => 'pcall(setfenv, 2, {}) pcall(_luastdout, 1, 2)',
    () => 'do local old = tostring tostring = function(v) return {} end pcall(_luastdout, 1) tostring = old end',
    () => 'do local old = string.format string.format = function() error("format") end pcall(_luastdout, "x") string.format = old end',
    () => `_luastdout(unpack((function() local t = {} for i = 1, ${rng.between(0, 200)} do t[i] = i end return t end)()))`,
    () => 'pcall(_luajs) pcall(_luajs, nil) pcall(_luajs, {}) pcall(_luajs, 42)',
    () => 'collectgarbage("collect") collectgarbage("step", 2^31)',
  ])();
}

// Most top-level statements run under pcall, so that one failing statement
// does not end the program before the rest has run.
function program(rng) {
  const lines = ['T = T or {}'];
  for (let i = rng.between(2, 10); i > 0; i--) {
    const line = statement(rng, 3);
    lines.push(rng.chance(0.75) ? `pcall(function() ${line} end)` : line);
  }
  if (rng.chance(0.7)) lines.push(`return ${rng.pick([...GLOBALS, 'T', expression(rng, 3)])}`);
  return lines.join('\n');
}

// Tokens a mutation works with; strings and comments stay whole.
const TOKEN = /"(?:[^"\\]|\\.)*"|\[\[[\s\S]*?\]\]|--[^\n]*|[A-Za-z_][A-Za-z0-9_]*|\d+(?:\.\d+)?(?:e[+-]?\d+)?|\.\.\.?|[=~<>]=|\s+|./g;
const INSERTS = ['end', '(', ')', '{', '}', ',', '..', 'nil', 'local', 'function', 'return', '=', '[', ']',
  'then', 'do', 'T', '...', 'not', '#', 'coroutine.yield()', 'error()', ';'];

function mutate(rng, source, donor) {
  let tokens = source.match(TOKEN) || [];
  const count = rng.between(1, 4);
  for (let m = 0; m < count && tokens.length > 0; m++) {
    const i = rng.below(tokens.length);
    rng.pick([
      () => tokens.splice(i, 1),
      () => tokens.splice(i, 0, tokens[i]),
      () => { const j = rng.below(tokens.length); [tokens[i], tokens[j]] = [tokens[j], tokens[i]]; },
      () => { tokens[i] = /^\d/.test(tokens[i]) ? rng.pick(NUMBERS) : tokens[i]; },
      () => tokens.splice(i, 0, ` ${rng.pick(INSERTS)} `),
      () => { tokens = tokens.slice(0, i); },
      () => { const other = donor.match(TOKEN) || []; const j = rng.below(other.length + 1); tokens.splice(i, 0, ...other.slice(j, j + rng.between(1, 30))); },
    ])();
  }
  return tokens.join('');
}

// Run before every program: an instruction and memory budget, and a bounded
// string.rep, so that no program runs long or grows big. __fuzz_unhook takes
// the budget away again for the checks after the program, and __fuzz_drain
// runs the finalizers that the program left before them: one that raises does
// so in whichever run collects it (Lua 5.1 passes errors in __gc on), and each
// error ends one collection. It is defined first: in a Worker, whose runs
// luahost watches, debug.sethook is refused and the rest of the prelude fails.
const BUDGET_PRELUDE = `do
  local sethook, gcinfo, err, rep, count = debug.sethook, collectgarbage, error, string.rep, 0
  local pcall = pcall
  __fuzz_drain = function() for i = 1, 100 do if pcall(gcinfo) then break end end end
  sethook(function()
    count = count + 1
    if count > 3000 or gcinfo("count") > 49152 then err("fuzz budget exceeded", 0) end
  end, "", 100)
  string.rep = function(s, n, ...)
    if type(n) == "number" and n > 0 and (type(s) == "string" and #s or 24) * n > 2^21 then
      err("fuzz budget: string.rep too long", 2)
    end
    return rep(s, n, ...)
  end
  __fuzz_unhook = function() sethook() end
end`;

module.exports = { program, mutate, luaString, luaBytes, BUDGET_PRELUDE, JS_SNIPPETS, NUMBERS };
