'use strict';
// luahost-run with the value-passing methods: chunks run from their bytes,
// the last result printed from the exact conversion, the runner's own helpers
// out of a script's reach, --as-dostring, and a runtime without the methods'
// exports.
const test = require('node:test');
const assert = require('node:assert/strict');
const paths = require('./support/paths');
const { runTool, scratchFor, writeScratchFile } = require('./support/run-tool');

const run = (args, options) => runTool('luahost-run', args, options);

test('the last result is printed from the exact conversion', () => {
  const cases = [
    ['a double', 'return math.pi', '3.141592653589793'],
    ['a fraction', 'return 2.9', '2.9'],
    ['a number past 32 bits', 'return 2^40 + 0.5', '1099511627776.5'],
    ['the topmost of several results', 'return 1, 2.5, "three"', 'three'],
    ['bytes that are not UTF-8', 'return "\\255\\0A"', '<Buffer ff 00 41>'],
    ['a sequence, nested', 'return { 10, "y", { deeper = { true } } }', "[ 10, 'y', { deeper: [ true ] } ]"],
    ['a table with a hole', 'return { [1] = 1, [3] = 3 }', "{ '1': 1, '3': 3 }"],
    ['number keys as tostring gives them', 'return { [1.5] = "a" }', "{ '1.5': 'a' }"],
    ['bytes in a table', 'return { "\\200" }', '[ <Buffer c8> ]'],
    ['a key named __proto__ stays a key', 'return { __proto__ = 1 }', "{ ['__proto__']: 1 }"],
    ['a cycle', 't = { 1 } t[2] = t return t', '<ref *1> [ 1, [Circular *1] ]'],
    ['a function', 'return print', '[Function: luaFunction]'],
  ];
  for (const [label, code, expected] of cases) {
    const result = run(['-e', code]);
    assert.deepEqual([result.status, result.stdout, result.stderr], [0, `${expected}\n`, ''], label);
  }
  // A coroutine converts to nothing, and nothing is printed.
  assert.deepEqual(run(['-e', 'return coroutine.create(function() end)']).stdout, '');

  // The exact conversion fails rather than drop a part: a table too deep
  // for it is an error, and only the last chunk's result is converted.
  const chain = 'local top = {} local t = top for i = 2, 201 do t.n = {} t = t.n end return top';
  const deep = run(['-e', chain]);
  assert.deepEqual([deep.status, deep.stdout, deep.stderr], [1, '',
    'luahost-run: the result of (command line) cannot be shown: a Lua table is nested deeper than 200 levels\n']);
  assert.deepEqual(run(['-e', chain, '-e', 'return 1']).stdout, '1\n');
  assert.deepEqual(run(['-q', '-e', chain]).status, 0);
});

test('script files, standard input and LUA_INIT run from their bytes, Latin-1 and zero bytes kept', (t) => {
  const dir = scratchFor(t);
  // "café" in Latin-1, and a zero byte inside a string literal.
  const latin1 = writeScratchFile(dir, 'latin1.lua', Buffer.from('return { #"caf\xe9", "caf\xe9" }', 'latin1'));
  const zero = writeScratchFile(dir, 'zero.lua', Buffer.from('return #"a\0b" .. "|" .. select("#", ...)', 'latin1'));
  const shebang = writeScratchFile(dir, 'shebang.lua', Buffer.from('\xef\xbb\xbf#!/usr/bin/env luahost-run\nreturn "\xe9"', 'latin1'));
  const failing = writeScratchFile(dir, 'failing.lua', Buffer.from('\n\nerror("caf\xe9")', 'latin1'));
  const cases = [
    ['a Latin-1 script', [latin1], {}, null, '[ 4, <Buffer 63 61 66 e9> ]\n'],
    ['a zero byte in a string literal', [zero, 'x'], {}, null, '3|1\n'],
    ['standard input', ['-'], {}, zero, '3|0\n'],
    ['LUA_INIT=@file', ['-e', 'return init'], { LUA_INIT: `@${writeScratchFile(dir, 'init.lua', Buffer.from('init = #"\0\0"'))}` }, null, '2\n'],
    ['a byte order mark and a "#" line', [shebang], {}, null, '<Buffer e9>\n'],
  ];
  for (const [label, args, env, stdin, expected] of cases) {
    const result = run(args, { env, stdin });
    assert.deepEqual([result.status, result.stdout, result.stderr], [0, expected, ''], label);
  }
  // Lua's message keeps the script's bytes and names the script's line.
  const result = run([failing], { encoding: 'latin1' });
  assert.equal(result.status, 1);
  assert.ok(result.stderr.startsWith(`luahost-run: ${failing}:3: caf\xe9\nstack traceback:\n`), result.stderr);
  // dostring takes text: the zero byte ends it there.
  assert.match(run(['--as-dostring', zero]).stderr, /^luahost-run: .*zero\.lua:1: unfinished string near '<eof>'\n$/);
});

test('what a script replaces of the state does not change the runner\'s own helpers', () => {
  const standardFailure = `luahost-run: x\nstack traceback:\n\t[C]: in function 'error'\n\t(command line):1: in main chunk\n\t[C]: ?\n`;
  const cases = [
    // Lua's buffered output comes before the runner's result.
    ['io.stdout', ['-e', 'io.write("b") io.stdout = nil return "c"'], 0, 'bc\n', ''],
    ['the stderr channel', ['-e', '_luastderr = print', '-e', 'error("x", 0)'], 1, '', standardFailure],
    ['loadstring, xpcall and unpack', ['-e', 'loadstring, xpcall, unpack = nil, nil, nil', '-e', 'return 1'], 0, '1\n', ''],
    ['the debug library', ['-e', 'debug = nil', '-e', 'error("x")'], 1, '',
      standardFailure.replace('x\n', '(command line):1: x\n')],
  ];
  for (const [label, args, status, stdout, stderr] of cases) {
    const result = run(args);
    assert.deepEqual([result.status, result.stdout, result.stderr], [status, stdout, stderr], label);
  }
});

test('--as-dostring runs the chunks with dostring and prints what it gives', () => {
  const cases = [
    ['a number, truncated', 'return math.pi', '3'],
    ['a sequence, as an object', 'return { 10, 20 }', "{ '1': 10, '2': 20 }"],
  ];
  for (const [label, code, expected] of cases) {
    const result = run(['--as-dostring', '-e', code]);
    assert.deepEqual([result.status, result.stdout, result.stderr], [0, `${expected}\n`, ''], label);
  }
  // As before, the traceback is the one the state holds at the error.
  const replaced = run(['--as-dostring', '-e', 'debug.traceback = function(m) return "mine: " .. m end error("x", 0)']);
  assert.deepEqual([replaced.status, replaced.stderr], [1, 'luahost-run: mine: x\n']);
});

test('a runtime without the exports of run and callAll falls back to dostring with a one-line notice', () => {
  const library = paths.fixturePath('no-lua_pushcclosure-luaL_ref');
  const notice = `luahost-run: the Lua runtime library ${library} lacks lua_pushcclosure, luaL_ref: `
    + 'running the chunks with dostring, as --as-dostring does\n';
  const result = run(['--runtime', library, '-e', 'return 2.9']);
  assert.deepEqual([result.status, result.stdout, result.stderr], [0, '2\n', notice]);
  // The fallback's failures are shown as lua shows them, after the notice.
  const failed = run(['--runtime', library, '-e', 'error("x")']);
  assert.equal(failed.status, 1);
  assert.ok(failed.stderr.startsWith(`${notice}luahost-run: (command line):1: x\nstack traceback:\n`), failed.stderr);
  // Asked for, dostring needs no notice.
  const asked = run(['--runtime', library, '--as-dostring', '-e', 'return 2.9']);
  assert.deepEqual([asked.status, asked.stdout, asked.stderr], [0, '2\n', '']);
});

