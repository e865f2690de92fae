'use strict';
// Hostile scripts, generated from the classes of attack on the host through
// the Lua core and its libraries: patterns that recurse deep, recursion
// through C (nested coroutines, metamethods, callbacks of C functions), C
// calls whose length the script chooses, patterns that backtrack, and what
// Lua 5.1 runs with hooks off or out of a run's reach (finalizers, xpcall
// handlers and hooks that loop, a coroutine made before the limited run that
// resumes it), and files and streams that would block in a confined session.
// Each case runs under a time limit and must end within it plus a generous
// margin (seconds: the check is that it ends, not how fast), leave the host
// alive and the object usable.
const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { execFileSync } = require('node:child_process');
const { performance } = require('node:perf_hooks');
const paths = require('../../../test/support/paths');
const { FAR_BORDER } = require('../children/hostile-cases');

const luahost = require(paths.luahostPath);

const MARGIN_MS = 3000;
const STDERR = 'asynchronous-luastderr';
const STOPPED = /time limit of \d+ ms exceeded/;
// What a stopped or refused run may say; anything else is a fault.
const EXPECTED_ERRORS = /time limit of \d+ ms exceeded|pattern too complex|C stack overflow|stack overflow|error in error handling|position out of bounds|not enough memory/;

// --- deep patterns ------------------------------------------------------------
// [item, subject piece, recursion levels per item]
const RECURSING_ITEMS = [['a?', 'a', 1], ['a*', '', 1], ['a+b+', 'ab', 2], ['a-', '', 1], ['.?', 'x', 1],
  ['[ab]*', '', 1], ['%a+%d+', 'a1', 2], ['(a?)', 'a', 2]];
const MATCH_CALLS = ['string.find(s, p)', 'string.match(s, p)', 'string.gmatch(s, p)()', 'string.gsub(s, p, "%0")'];

function deepPattern(rng) {
  const [item, piece, levels] = rng.pick(RECURSING_ITEMS);
  // Near the bound on either side, or far past it.
  const count = rng.chance(0.3) ? rng.between(1e4, 4e5) : rng.between(10, 130);
  // Captures are limited to 32: past that the error is another.
  const items = item.includes('(') ? Math.min(count, 30) : count;
  const depth = items * levels;
  const source = `local s, p = string.rep("${piece}", ${items}), string.rep("${item}", ${items})
    local ok, e = pcall(function() return ${rng.pick(MATCH_CALLS)} end)
    if ok then return "matched" end return tostring(e)`;
  const expect = depth < 190 ? /^matched$/ : depth > 210 ? /pattern too complex/ : /^matched$|pattern too complex/;
  return { source, expect: expect.source };
}

// --- recursion through C, one boundary after another --------------------------
// Each layer calls down(depth + 1) through one kind of C boundary.
const LAYERS = {
  wrap: 'return coroutine.wrap(function() return down(d + 1) end)()',
  resume: 'local co = coroutine.create(down) local ok, v = coroutine.resume(co, d + 1) if not ok then error(v, 0) end return v',
  pcall: 'local ok, v = pcall(down, d + 1) if not ok then error(v, 0) end return v',
  index: 'return setmetatable({}, {__index = function() return down(d + 1) end}).x',
  concat: 'return (setmetatable({}, {__concat = function() return down(d + 1) end}) .. "x")',
  lt: 'local v local mt = {__lt = function() v = down(d + 1) return true end} local _ = setmetatable({}, mt) < setmetatable({}, mt) return v',
  tostring: 'return tonumber(tostring(setmetatable({}, {__tostring = function() return tostring(down(d + 1)) end})))',
  gsub: 'local v string.gsub("x", "x", function() v = down(d + 1) end) return v',
  sort: 'local v table.sort({1, 2}, function(a, b) v = v or down(d + 1) return a < b end) return v',
  reader: 'local v local f, e = load(function() v = v or down(d + 1) end) if not f then error(e, 0) end return v',
  xpcall: 'local v local ok, e = xpcall(function() v = down(d + 1) end, function(e) return e end) if not ok then error(e, 0) end return v',
};

function nesting(rng) {
  const names = Object.keys(LAYERS);
  const cycle = Array.from({ length: rng.between(1, 4) }, () => rng.pick(names));
  // Shallow enough to end well, or without a bottom.
  const bottom = rng.chance(0.5) ? rng.between(1, 40) : null;
  const source = `local layers = {${cycle.map((name) => `function(d) ${LAYERS[name]} end`).join(',\n')}}
    function down(d)
      if ${bottom === null ? 'false' : `d >= ${bottom}`} then return d end
      return layers[d % #layers + 1](d)
    end
    local ok, v = pcall(down, 0)
    return ok and "depth " .. tostring(v) or tostring(v)`;
  // With no bottom the only way out is an error.
  const expect = bottom === null ? EXPECTED_ERRORS.source : `^depth ${bottom}$`;
  return { source, expect };
}

// --- C calls whose length the script chooses ----------------------------------
const CHOSEN = [
  () => `table.insert(${FAR_BORDER}, 1, 0)`,
  () => `table.remove(${FAR_BORDER}, 1)`,
  () => `table.sort(${FAR_BORDER}, rawequal)`,
  () => `table.foreachi(${FAR_BORDER}, math.randomseed)`,
  (rng) => `table.insert({}, ${rng.pick(['-2^31', '-1', '0', '-2^31 + 1'])}, 1)`,
  (rng) => `string.rep("", ${rng.pick(['2^31 - 1', '2^31', '1e9', '-1'])})`,
  (rng) => `debug.traceback("x", ${rng.pick(['-2^31', '-1', '-2^20', '2^31 - 1'])})`,
  (rng) => `debug.getinfo(${rng.pick(['-2^31', '-1', '2^31 - 1'])})`,
  (rng) => `string.find(string.rep("a", ${rng.between(1e5, 1e6)}), string.rep("a", ${rng.between(1e4, 1e5)}) .. "b", 1, true)`,
  (rng) => `string.find(string.rep("x", ${rng.between(1e5, 1e6)}), "[" .. string.rep("a", ${rng.between(1e4, 1e5)}) .. "]")`,
  (rng) => `unpack({}, ${rng.pick(['-2^31', '1', '0'])}, ${rng.pick(['2^31 - 1', '1e8', '-2^31'])})`,
  (rng) => `select(${rng.pick(['-2^31', '2^31 - 1', '1e9'])}, 1, 2)`,
  (rng) => `string.byte(string.rep("x", 100), ${rng.pick(['-2^31', '1'])}, ${rng.pick(['2^31 - 1', '-1'])})`,
  (rng) => `table.concat({}, "", ${rng.pick(['2^31 - 1', '1', '-2^31'])}, ${rng.pick(['2^31 - 1', '0', '-2^31'])})`,
];

function chosenWork(rng) {
  const call = rng.pick(CHOSEN)(rng);
  return { source: `local ok, e = pcall(function() return ${call} end) return ok and "done" or tostring(e)`,
    expect: `^done$|${EXPECTED_ERRORS.source}|bad argument|too many results|string slice too long|invalid value` };
}

// --- patterns that backtrack ----------------------------------------------------
const BACKTRACKING_ITEMS = ['a*', 'a-', '.-', '.*', '[a]*', 'a?a?', '(a*)'];

function backtracking(rng) {
  const items = Array.from({ length: rng.between(6, 14) }, () => rng.pick(BACKTRACKING_ITEMS)).join('');
  const source = `local s, p = string.rep("a", ${rng.between(20, 60)}), "${items}" .. "${rng.pick(['b', '$b', '%d'])}"
    local ok, e = pcall(function() return ${rng.pick(MATCH_CALLS)} end)
    return ok and "done" or tostring(e)`;
  return { source, expect: `^done$|${EXPECTED_ERRORS.source}` };
}

// --- finalizers, handlers and hooks that loop, coroutines made before ----------
const LOOP = 'while true do end';

function finalizers(rng) {
  const trigger = rng.pick(['collectgarbage()', 'for i = 1, 1e6 do local t = {i} end', 'collectgarbage("step", 2^20)', '']);
  const source = `do local p = newproxy(true) getmetatable(p).__gc = function() ${LOOP} end end ${trigger} return "done"`;
  return { source, expect: `^done$|${EXPECTED_ERRORS.source}` };
}

function handlers(rng) {
  const body = rng.pick(['error("x")', LOOP, 'local t = nil t.x = 1', 'string.rep("x", -1)()']);
  return { source: `return tostring(select(2, xpcall(function() ${body} end, function() ${LOOP} end)))`,
    expect: EXPECTED_ERRORS.source };
}

function hooks(rng) {
  const mask = rng.pick([['""', rng.pick(['1', '100'])], ['"l"', '0'], ['"c"', '0'], ['"r"', '0']]);
  // A run with a time limit refuses the hook, which would replace luahost's.
  return { source: `debug.sethook(function() ${LOOP} end, ${mask[0]}, ${mask[1]}) local x = 0 for i = 1, 10 do x = x + i end return x`,
    expect: `^55$|debug.sethook is not available in a run with a time limit|${EXPECTED_ERRORS.source}` };
}

// Made and left at a yield in a run without a limit, then resumed, in the
// limited run, one of the ways there are, from the main thread or from inside
// another coroutine.
const RESUMES = ['coroutine.resume(co)', 'wrapped()', 'coroutine.resume(coroutine.create(function() coroutine.resume(co) end))',
  'coroutine.wrap(function() wrapped() end)()', 'coroutine.resume(outer)'];

function coroutines(rng) {
  const body = rng.pick([LOOP, 'local s = string.rep("a", 3e4) string.find(s, string.rep("a?", 3e4))',
    `xpcall(error, function() ${LOOP} end)`, 'while true do coroutine.yield() end']);
  const made = `function() coroutine.yield() ${body} end`;
  const setup = `co = coroutine.create(${made}) coroutine.resume(co) wrapped = coroutine.wrap(${made}) wrapped() ` +
    'outer = coroutine.create(function() coroutine.yield() coroutine.resume(co) end) coroutine.resume(outer)';
  const resume = rng.pick(RESUMES);
  // A coroutine that yields for good is resumed until the limit stops the run.
  const source = body.startsWith('while true do coroutine') ? `while true do ${resume} end` : `${resume} return "done"`;
  return { setup, source, expect: `^done$|${EXPECTED_ERRORS.source}` };
}

// --- files and streams in a confined session -----------------------------------
const FILE_READS = [
  'local f = assert(io.open("/fifo", "rb")) return f:read("*a")',
  'return dofile("/fifo")',
  'return io.read()',
  'for line in io.lines() do end return "read"',
  'return io.stdin:read(1)',
  'return loadfile()',
];

function files(rng) {
  return { source: `local ok, e = pcall(function() ${rng.pick(FILE_READS)} end) return tostring(e)`, expect: '.*', confined: true };
}

const CLASSES = { deepPattern, nesting, chosenWork, backtracking, finalizers, handlers, hooks, coroutines, files };

function generate(rng) {
  const name = rng.pick(Object.keys(CLASSES));
  return { class: name, limitMs: rng.pick([50, 100, 200, 400]), ...CLASSES[name](rng) };
}

// A confined case gets a runtime library of its own (a copy under another
// name loads as another library, with a session of its own), so that its
// root does not confine the cases after it; the root holds a FIFO where the
// platform makes one.
function confinedObject(dir) {
  const library = path.join(dir, `luaruntime-copy${paths.libraryExtension}`);
  fs.copyFileSync(paths.runtimePath, library);
  const root = path.join(dir, 'root');
  fs.mkdirSync(root);
  if (!paths.isWindows) execFileSync('mkfifo', [path.join(root, 'fifo')]);
  const object = luahost.new(library);
  object.vroot(root);
  return object;
}

function timed(body) {
  const start = performance.now();
  const value = body();
  return { value, ms: performance.now() - start };
}

function run(testCase) {
  const ipc = globalThis.__fuzzIpc;
  const dir = testCase.confined ? fs.mkdtempSync(path.join(os.tmpdir(), 'luahost-hostile-')) : null;
  const object = dir ? confinedObject(dir) : luahost.new(paths.runtimePath);
  try {
    // What a case sets up runs first, without a limit.
    if (testCase.setup) object.dostring(testCase.setup);
    ipc.clear();
    object.timeLimit = testCase.limitMs;
    const { value, ms } = timed(() => object.dostring(testCase.source));
    assert.ok(ms < testCase.limitMs + MARGIN_MS, `the run ended after ${Math.round(ms)} ms`);
    const text = value instanceof ArrayBuffer ? Buffer.from(value).toString('latin1') : value;
    const outcome = text === undefined ? ipc.on(STDERR).map((strings) => strings.join('\t')).join('\n') : String(text);
    // Any case may be stopped by its limit first, on a slow leg especially.
    const expected = new RegExp(`${testCase.expect}|${STOPPED.source}`);
    assert.match(outcome, expected, `the outcome: ${outcome.slice(0, 300)}`);
    // The limit stays on while the state lives: a finalizer that the case
    // left behind may run in any later collection, and in close().
    ipc.clear();
    const after = timed(() => object.dostring('return 40 + 2'));
    assert.ok(after.ms < testCase.limitMs + MARGIN_MS, `the next run ended after ${Math.round(after.ms)} ms`);
    if (after.value !== 42) {
      const stderr = ipc.on(STDERR).map((strings) => strings.join('\t')).join('\n');
      assert.match(stderr, /time limit of \d+ ms exceeded/, 'the object after the run');
    }
    const closing = timed(() => object.close());
    assert.ok(closing.ms < testCase.limitMs + MARGIN_MS, `close() ended after ${Math.round(closing.ms)} ms`);
    object.timeLimit = undefined;
    assert.equal(object.dostring('return 40 + 2'), 42, 'a fresh state after close');
  } finally {
    object.free();
    if (dir) fs.rmSync(dir, { recursive: true, force: true });
  }
}

module.exports = { generate, run };
