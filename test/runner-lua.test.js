'use strict';
// luahost-run as the lua interpreter behaves: its messages and tracebacks,
// its options, standard input and LUA_INIT, and Lua's own standard output,
// buffered and kept in order with the runner's.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { spawnSync } = require('node:child_process');
const paths = require('./support/paths');
const { runTool, scratchFor, writeScratchFile } = require('./support/run-tool');

const run = (args, options) => runTool('luahost-run', args, options);

const traceback = (...frames) => `stack traceback:\n${frames.map((frame) => `\t${frame}\n`).join('')}`;

test('a failing chunk shows its error and traceback as lua does', (t) => {
  const dir = scratchFor(t);
  const script = writeScratchFile(dir, 'boom.lua', 'local function inner()\n  error("boom")\nend\ninner()\n');
  const cases = [
    ['an error in a function of a script', [script],
      `luahost-run: ${script}:2: boom\n${traceback("[C]: in function 'error'", `${script}:2: in function 'inner'`,
        `${script}:4: in main chunk`, '[C]: ?')}`],
    ['a run-time error without error()', ['-e', 'local t = nil\nreturn t.x'],
      `luahost-run: (command line):2: attempt to index local 't' (a nil value)\n${traceback('(command line):2: in main chunk', '[C]: ?')}`],
    ['a number', ['-e', 'error(12)'],
      `luahost-run: (command line):1: 12\n${traceback("[C]: in function 'error'", '(command line):1: in main chunk', '[C]: ?')}`],
    // lua prints nil as nothing, and a value that is no string without a traceback.
    ['nil', ['-e', 'error()'], 'luahost-run:\n'],
    ['a table', ['-e', 'error({})'], 'luahost-run: (error object is not a string)\n'],
    ['a table with __tostring', ['-e', 'error(setmetatable({}, { __tostring = function() return "t" end }))'],
      'luahost-run: (error object is not a string)\n'],
    ['a boolean', ['-e', 'error(true)'], 'luahost-run: (error object is not a string)\n'],
    ['a syntax error', ['-e', 'x ='], "luahost-run: (command line):1: unexpected symbol near '<eof>'\n"],
    // The runner keeps the state's own traceback from before any chunk ran.
    ['a traceback the script replaced', ['-e', 'debug.traceback = function(m) return "mine: " .. m end error("x", 0)'],
      `luahost-run: x\n${traceback("[C]: in function 'error'", '(command line):1: in main chunk', '[C]: ?')}`],
    ['a library that is not there', ['-l', 'no_such_library'],
      /^luahost-run: module 'no_such_library' not found:\n\tno field package\.preload\['no_such_library'\]\n(\tno file '[^']*'\n)+stack traceback:\n\t\[C\]: in function 'require'\n\t\[C\]: \?\n$/],
  ];
  for (const [label, args, expected] of cases) {
    const result = run(args);
    assert.equal(result.status, 1, label);
    assert.equal(result.stdout, '', label);
    if (expected instanceof RegExp) assert.match(result.stderr, expected, label);
    else assert.equal(result.stderr, expected, label);
  }
});

test('a chunk stopped by a limit says which limit and where', () => {
  const cases = [
    ['the time limit, in a function', ['--time-limit', '100', '-e', 'local function spin() while true do end end\nspin()'],
      /^luahost-run: \(command line\):1: time limit of 100 ms exceeded\nstack traceback:\n\t\(command line\):1: in function 'spin'\n\t\(command line\):2: in main chunk\n\t\[C\]: \?\n$/],
    ['the time limit, caught by pcall', ['--time-limit', '100', '-e', 'while true do pcall(function() while true do end end) end'],
      /^luahost-run: \(command line\):1: time limit of 100 ms exceeded\nstack traceback:\n/],
    ['the memory limit', ['--memory-limit', '64K', '-e', 'local t = {} for i = 1, 1e6 do t[i] = i end'],
      /^luahost-run: \(command line\): memory limit of 65536 bytes exceeded \(not enough memory\)\n$/],
  ];
  for (const [label, args, expected] of cases) {
    const result = run(args);
    assert.deepEqual([result.status, result.stdout], [1, ''], label);
    assert.match(result.stderr, expected, label);
  }
  // "not enough memory" that the script raises is its own error.
  const own = run(['--memory-limit', '64M', '-e', 'error("not enough memory", 0)']);
  assert.match(own.stderr, /^luahost-run: not enough memory\nstack traceback:\n/);
});

test('a limit that the runtime cannot keep is refused before anything runs, naming the missing exports', () => {
  const cases = [
    ['--time-limit', '100', paths.fixturePath('no-lua_sethook'), 'lua_sethook'],
    ['--memory-limit', '1M', paths.fixturePath('no-lua_setallocf'), 'lua_setallocf'],
  ];
  for (const [option, value, library, missing] of cases) {
    const result = run(['--runtime', library, option, value, '-e', '_luastdout("ran")']);
    assert.deepEqual([result.status, result.stdout, result.stderr],
      [2, '', `luahost-run: ${option}: the Lua runtime library ${library} cannot keep it: it lacks ${missing}\n`], option);
    // Without the limit the same runtime runs.
    assert.equal(run(['--runtime', library, '-e', 'return 1']).stdout, '1\n', option);
  }
});

test('the command line as lua takes it: -eCODE, -l, -v, LUA_INIT, and standard input without a script', (t) => {
  const dir = scratchFor(t);
  writeScratchFile(dir, 'greeting.lua', 'greeting = "hello from a library"\nreturn greeting\n');
  const init = writeScratchFile(dir, 'init.lua', 'from_init_file = "init file"\n');
  const script = writeScratchFile(dir, 'show.lua', 'return table.concat({ ... }, "+")\n');
  const stdin = writeScratchFile(dir, 'stdin.lua', 'return "stdin with " .. tostring(arg and arg[0])\n');
  const libraryPath = `package.path = ${JSON.stringify(`${dir}/?.lua`)}`;
  const cases = [
    ['-e joined to its code', ['-ex = 6', '-ereturn x * 7'], {}, '42\n'],
    ['-l after LUA_INIT set the path, in order with -e', ['-e', 'greeting = "before"', '-lgreeting', '-e', 'return greeting'],
      { LUA_INIT: libraryPath }, 'hello from a library\n'],
    ['-l with its name apart, and standard input after it', ['-l', 'greeting'], { LUA_INIT: libraryPath },
      'stdin with -\n', stdin],
    ['LUA_INIT=@file', ['-e', 'return from_init_file'], { LUA_INIT: `@${init}` }, 'init file\n'],
    ['LUA_INIT runs before the script', [script, 'a', 'b'], { LUA_INIT: 'table.concat = function() return "init" end' }, 'init\n'],
    ['no script and no -e: standard input', [], {}, 'stdin with -\n', stdin],
    ['-v alone prints the versions and reads nothing', ['-v'], {}, /^luahost-run \d+\.\d+\.\d+\S* with Lua 5\.1 \(.*luaruntime\.(so|dll)\)\n$/, stdin],
    ['-v before a chunk', ['--version', '-e', 'return 1'], {}, /^luahost-run .* with Lua 5\.1 .*\n1\n$/],
    ['--runtime= and --opt=value forms', [`--runtime=${paths.runtimePath}`, '--time-limit=5000', '-e', 'return 2'], {}, '2\n'],
  ];
  for (const [label, args, env, expected, input] of cases) {
    const result = run(args, { env, stdin: input || null });
    assert.equal(result.status, 0, `${label}: ${result.stderr}`);
    if (expected instanceof RegExp) assert.match(result.stdout, expected, label);
    else assert.equal(result.stdout, expected, label);
    assert.equal(result.stderr, '', label);
  }
  const missingInit = run(['-e', 'return 1'], { env: { LUA_INIT: `@${path.join(dir, 'none.lua')}` } });
  assert.deepEqual([missingInit.status, missingInit.stdout], [1, '']);
  assert.match(missingInit.stderr, /^luahost-run: cannot open .*none\.lua: No such file or directory\n$/);
});

test('a script that cannot be read fails as with lua, before any chunk runs', (t) => {
  const dir = scratchFor(t);
  const cases = [
    [path.join(dir, 'missing.lua'), `luahost-run: cannot open ${path.join(dir, 'missing.lua')}: No such file or directory\n`],
    [dir, `luahost-run: cannot read ${dir}: ${paths.isWindows ? '' : 'Is a directory'}`],
  ];
  for (const [script, expected] of cases) {
    const result = run(['-e', '_luastdout("not reached")', script]);
    assert.deepEqual([result.status, result.stdout], [1, ''], script);
    assert.ok(result.stderr.startsWith(expected), result.stderr);
  }
});

test('strings in printed tables are printed whole', () => {
  const result = run(['-e', 'return { long = string.rep("x", 20000) .. "end", list = { string.rep("y", 12000) } }']);
  assert.equal(result.status, 0, result.stderr);
  assert.ok(result.stdout.includes(`${'x'.repeat(20000)}end`), 'the long string');
  assert.ok(result.stdout.includes('y'.repeat(12000)), 'the string in a nested table');
  assert.doesNotMatch(result.stdout, /more characters/);
});

test('Lua\'s own standard output is buffered, flushed before the runner writes and at the end', (t) => {
  // In one file, print, io.write and the channels' lines keep the order the
  // script wrote them in, the runner's own messages included.
  // (console.log from _luajs too, though the chunks run in a Worker.)
  const code = 'print("p1") io.write("w1 ") _luastdout("c1") _luajs("console.log(\'j1\')") print("p2") _luastderr("e1") '
    + 'io.write("w2") _luastdwarn("n1") io.write("w3\\n") error("last", 0)';
  const ordered = run(['-e', code], { combined: true });
  assert.equal(ordered.status, 1);
  assert.match(ordered.stdout, /^p1\nw1 c1\nj1\np2\ne1\nw2warning: n1\nw3\nluahost-run: last\nstack traceback:\n/);
  const result = run(['-e', 'print("a") io.write("b") return "c"'], { combined: true });
  assert.deepEqual([result.status, result.stdout], [0, 'a\nbc\n']);

  // Buffered: what io.write wrote is not in the file yet when the script
  // looks. (Wine's C runtime writes out each of print's lines at once.)
  const dir = scratchFor(t);
  const out = path.join(dir, 'out.txt');
  const look = 'io.write("x") return (_luajs("String(require(\'fs\').statSync(process.env.LOOK_AT).size)"))';
  const fd = fs.openSync(out, 'w');
  const looked = spawnSync(process.execPath, [path.join(paths.root, 'bin', 'luahost-run.js'), '-e', look],
    { stdio: ['ignore', fd, 'ignore'], env: { ...process.env, LOOK_AT: out }, timeout: 60000 });
  fs.closeSync(fd);
  assert.equal(looked.status, 0);
  assert.equal(fs.readFileSync(out, 'utf8'), 'x0\n');
});

// A terminal for the runner's standard input: util-linux's script(1).
const terminal = paths.isWindows ? 'Wine has no terminal to give a child'
  : spawnSync('script', ['--version']).status !== 0 && 'script(1) from util-linux is not installed';

test('no arguments on a terminal gives a short usage line', { skip: terminal }, () => {
  const runner = path.join(paths.root, 'bin', 'luahost-run.js');
  const shell = `${JSON.stringify(process.execPath)} ${JSON.stringify(runner)}; echo "status $?"`;
  const result = spawnSync('script', ['-qec', shell, '/dev/null'], { encoding: 'utf8', timeout: 60000 });
  assert.equal(result.stdout.replace(/\r\n/g, '\n'),
    'usage: luahost-run [options] [SCRIPT.lua [ARGS...]]\nTry luahost-run --help\nstatus 2\n');
});

// A child's kill('SIGINT') on Windows ends it outright.
const signals = paths.isWindows && 'Windows has no SIGINT to send to a child process';

test('SIGINT stops the running script with "interrupted!" and its traceback, status 130', { skip: signals }, async () => {
  const { startTool } = require('./support/run-tool');
  const cases = [
    ['a Lua loop', 'local function spin()\n  while true do end\nend\nprint("buffered") _luastdout("looping") spin()',
      /^luahost-run: \(command line\):\d+: interrupted!\nstack traceback:\n\t\(command line\):2: in function 'spin'\n\t\(command line\):4: in main chunk\n\t\[C\]: \?\n$/],
    ['JavaScript that the script runs', '_luastdout("looping") _luajs("for (;;);") while true do end',
      /^luahost-run: (\(command line\):1: )?interrupted!\nstack traceback:\n(\t.*\n)*\t\[C\]: \?\n$/],
  ];
  for (const [label, code, expected] of cases) {
    const tool = startTool('luahost-run', ['-e', code]);
    await tool.waitFor(/looping\n/);
    tool.child.kill('SIGINT');
    const result = await tool.finish();
    assert.deepEqual([result.status, result.signal], [130, null], label);
    assert.match(result.stderr, expected, label);
    assert.match(result.stdout, /looping\n$/, label);
  }
});
