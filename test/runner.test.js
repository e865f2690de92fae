'use strict';
// luahost-run: exit statuses, where and when script output appears, how the
// last result is printed, and the runtime library it loads.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const paths = require('./support/paths');
const { runTool, startTool, scratchDir, scratchFor, writeScratchFile } = require('./support/run-tool');

const run = (args, options) => runTool('luahost-run', args, options);

function scriptFile(t, name, text) {
  return writeScratchFile(scratchFor(t), name, text);
}

test('exit status: 0 when every chunk ran, 1 at the first failing chunk, 2 for wrong usage', () => {
  const cases = [
    ['a chunk that returns', ['-e', 'return 1'], 0, /^$/],
    ['a run-time error', ['-e', 'error("bad thing")'], 1, /^luahost-run: \(command line\):1: bad thing\nstack traceback:\n/],
    ['a syntax error', ['-e', 'return +'], 1, /^luahost-run: \(command line\):1: unexpected symbol near '\+'\n$/],
    ['an error value that is a table', ['-e', 'error({})'], 1, /^luahost-run: \(error object is not a string\)\n$/],
    ['an unknown option', ['--frobnicate', '-e', 'return 1'], 2, /unknown option --frobnicate/],
    ['--mount with one value', ['-e', 'return 1', '--mount', 'image'], 2, /--mount needs 2 values/],
    ['-e without code', ['-e'], 2, /-e needs a value/],
    ['a script that does not exist', [path.join(paths.root, 'no-such-script.lua')], 1,
      /^luahost-run: cannot open .*no-such-script\.lua: No such file or directory\n$/],
  ];
  for (const [label, args, status, stderr] of cases) {
    const result = run(args);
    assert.equal(result.status, status, `${label}: ${result.stderr}`);
    assert.match(result.stderr, stderr, label);
  }
});

test('the -e chunks and then the script run in order in one Lua state, and a failing chunk ends the run', (t) => {
  const counting = scriptFile(t, 'counting.lua', '#!/usr/bin/env luahost-run\ncount = count * 10\nreturn count\n');
  const failing = scriptFile(t, 'failing.lua', 'count = count + 1\n\nerror("stop here")\n');
  const ok = run(['-e', 'count = 1', '-e', 'count = count + 1', counting]);
  assert.deepEqual([ok.status, ok.stdout, ok.stderr], [0, '20\n', '']);

  const failed = run(['-e', 'count = 1', failing]);
  assert.equal(failed.status, 1);
  assert.equal(failed.stdout, '');
  // The error names the script file and its line, as lua shows it.
  assert.equal(failed.stderr, `luahost-run: ${failing}:3: stop here\nstack traceback:\n`
    + `\t[C]: in function 'error'\n\t${failing}:3: in main chunk\n\t[C]: ?\n`);

  const early = run(['-e', 'error("first", 0)', counting]);
  assert.deepEqual([early.status, early.stdout], [1, '']);
  assert.match(early.stderr, /^luahost-run: first\nstack traceback:\n/);
});

test('the words after the script are its arguments, in arg and ..., as the lua interpreter gives them', (t) => {
  const show = 'local parts = { select("#", ...), ... }\n'
    + 'for i = -4, #arg do parts[#parts + 1] = tostring(i) .. "=" .. tostring(arg[i]) end\n'
    + 'return table.concat(parts, " ")\n';
  const script = scriptFile(t, 'show.lua', show);
  const cases = [
    ['no arguments', [script], `0 -4=nil -3=nil -2=nil -1=luahost-run 0=${script}`],
    ['words that look like options or scripts', ['-e', 'x = 1', script, '-e', 'other.lua', '--', ''],
      `4 -e other.lua --  -4=nil -3=luahost-run -2=-e -1=x = 1 0=${script} 1=-e 2=other.lua 3=-- 4=`],
    ['"--" before the script', ['--', script, 'a'], `1 a -4=nil -3=nil -2=luahost-run -1=-- 0=${script} 1=a`],
  ];
  for (const [label, args, expected] of cases) {
    const result = run(args);
    assert.deepEqual([result.status, result.stdout, result.stderr], [0, `${expected}\n`, ''], label);
  }
  // -q before the script still applies, and the -e chunk saw no arg table.
  const quiet = run(['-q', '-e', 'assert(arg == nil)', script, 'a']);
  assert.deepEqual([quiet.status, quiet.stdout, quiet.stderr], [0, '', '']);
});

test('"-" as the script reads it from standard input, with its arguments', (t) => {
  const dir = scratchDir();
  t.after(() => fs.rmSync(dir, { recursive: true, force: true }));
  const input = path.join(dir, 'input.lua');
  fs.writeFileSync(input, 'return table.concat({ arg[0], ... }, ",")');
  const result = run(['-', 'x', 'y'], { stdin: input });
  assert.deepEqual([result.status, result.stdout, result.stderr], [0, '-,x,y\n', '']);
});

test('output goes to stdout, stderr and stderr marked as warnings, line by line in the order sent', () => {
  const code = [
    '_luastdout("out 1")',
    '_luastderr("err 1")',
    '_luastdwarn("warn 1\\nwarn 2")',
    '_luastdout("two", "lines\\nof text", 3, nil, true)',
    '_luastdout()',
    '_luastdout("quote \\" backslash \\\\ cr \\r end", "größer ✓")',
  ].join(' ');
  const combined = run(['-e', code], { combined: true });
  assert.equal(combined.status, 0);
  assert.equal(combined.stdout, [
    'out 1', 'err 1', 'warning: warn 1', 'warning: warn 2', 'two\tlines', 'of text\t3\tnil\ttrue', '',
    'quote " backslash \\ cr \r end\tgrößer ✓', '',
  ].join('\n'));

  const separate = run(['-e', code]);
  assert.equal(separate.stdout, 'out 1\ntwo\tlines\nof text\t3\tnil\ttrue\n\nquote " backslash \\ cr \r end\tgrößer ✓\n');
  assert.equal(separate.stderr, 'err 1\nwarning: warn 1\nwarning: warn 2\n');
});

test('output appears while the script runs, not when it ends', async (t) => {
  const dir = scratchDir();
  t.after(() => fs.rmSync(dir, { recursive: true, force: true }));
  const go = path.join(dir, 'go');
  // The script waits for a file that the test makes only once it has seen
  // the first line; output held back to the end would never let it finish.
  const code = `
    _luastdout("waiting")
    local deadline = os.time() + 20
    while not io.open(${JSON.stringify(go)}) do
      if os.time() > deadline then error("the first line was not seen in time") end
    end
    _luastdout("done")`;
  const tool = startTool('luahost-run', ['-e', code]);
  assert.equal(await tool.waitFor(/waiting\n/), 'waiting\n');
  fs.writeFileSync(go, '');
  const result = await tool.finish();
  assert.deepEqual([result.status, result.stdout, result.stderr], [0, 'waiting\ndone\n', '']);
});

test('the last result is printed readably unless --quiet, with --as-dostring as dostring gives it', () => {
  const cases = [
    ['a number, truncated as dostring does', 'return 2.9', '2\n'],
    ['the topmost of several results', 'return 1, 2, "three"', 'three\n'],
    ['nothing', 'local x = 1', ''],
    ['nil', 'return nil', ''],
    ['a boolean', 'return false', 'false\n'],
    ['text', 'return "grüß dich"', 'grüß dich\n'],
    ['bytes that are not UTF-8', 'return "\\255\\0A"', '<Buffer ff 00 41>\n'],
    // One key per table: Lua's order of keys other than 1..n is its own.
    ['a nested table', 'return { list = { 10, "y", { deeper = { true } } } }',
      "{\n  list: { '1': 10, '2': 'y', '3': { deeper: { '1': true } } }\n}\n"],
    ['a table that holds itself', 't = {} t.self = t return t', '<ref *1> { self: [Circular *1] }\n'],
    ['a cycle below the top', 'local inner = {} inner.up = { inner = inner } return { inner = inner }',
      "{ inner: <ref *1> { up: { inner: [Circular *1] } } }\n"],
  ];
  // As dostring gives them: the exact conversion's are in runner-values.test.js.
  for (const [label, code, expected] of cases) {
    const result = run(['--as-dostring', '-e', code]);
    assert.equal(result.status, 0, `${label}: ${result.stderr}`);
    assert.equal(result.stdout, expected, label);
  }
  // A chain of 199 tables, as deep as a result converts, prints in full.
  const deep = run(['-e', 'local top = {} local t = top for i = 2, 199 do t.n = {} t = t.n end t.last = true return top']);
  let expected = { last: true };
  for (let i = 2; i <= 199; i++) expected = { n: expected };
  assert.equal(deep.status, 0, deep.stderr);
  assert.equal(deep.stdout, `${require('node:util').inspect(expected, { depth: Infinity })}\n`);
  assert.equal(run(['-q', '-e', 'return 1']).stdout, '');
  assert.equal(run(['--quiet', '-e', 'return { 1 }']).stdout, '');
});

test('_luajs evaluates in the tool\'s own JavaScript context', () => {
  const code = 'return (_luajs("typeof require(\'electron\').ipcRenderer.send + \' \' + require(\'node:path\').basename(process.argv[1])"))';
  const result = run(['-e', code]);
  assert.deepEqual([result.status, result.stdout], [0, 'function luahost-run.js\n']);
});

test('--runtime loads the given library; one that cannot be bound is a usage error saying why', (t) => {
  const ok = run(['--runtime', paths.runtimePath, '-e', 'return 7']);
  assert.deepEqual([ok.status, ok.stdout], [0, '7\n']);

  const here = `${process.platform}-${process.arch}`;
  const kit = '(see "Bringing your own Lua runtime library" in the luahost README for the kit that builds one)';
  const notALibrary = scriptFile(t, `text${paths.libraryExtension}`, 'return 1\n');
  const cases = [
    [path.join(paths.fixtureDir, `no-such-library${paths.libraryExtension}`), 'the file does not exist'],
    [paths.fixtureDir, 'it is not a file'],
    [notALibrary, `it is not a shared library for ${here}`],
    [paths.fixturePath('no-mountROMFS'), `it lacks 1 of the 26 exports that luahost binds: mountROMFS ${kit}`],
    [paths.fixturePath('no-luaL_error'), `it lacks 1 of the 26 exports that luahost binds: luaL_error ${kit}`],
    // A module is a library of the right kind with none of the names.
    [paths.plugwatchPath, /^it lacks 26 of the 26 exports that luahost binds: mountROMFS, umountROMFS, .*, luaL_register \(see/],
  ];
  for (const [library, reason] of cases) {
    const result = run(['--runtime', library, '-e', '_luastdout("not reached")']);
    assert.deepEqual([result.status, result.stdout], [2, ''], library);
    const prefix = `luahost-run: cannot load the Lua runtime library ${library}: `;
    assert.ok(result.stderr.startsWith(prefix), result.stderr);
    const said = result.stderr.slice(prefix.length).replace(/\n$/, '');
    if (reason instanceof RegExp) assert.match(said, reason, library);
    else assert.equal(said, reason, library);
  }

  const stateless = paths.fixturePath('null-newstate');
  const result = run(['--runtime', stateless, '-e', 'return 1']);
  assert.deepEqual([result.status, result.stdout, result.stderr],
    [2, '', `luahost-run: the Lua runtime library ${stateless} cannot run scripts: No such device\n`]);
});

test('a library for another platform or architecture is named as such', () => {
  const { describeRuntimeProblem } = require('../lib/runtime-check');
  // The runtime of this build, looked at as another platform would.
  const built = `${process.platform}-${process.arch}`;
  for (const other of [{ platform: 'linux', arch: 'ia32' }, { platform: 'win32', arch: 'x64' }, { platform: 'darwin', arch: 'arm64' }]) {
    assert.equal(describeRuntimeProblem(paths.runtimePath, other),
      `it is a library for ${built}, not for ${other.platform}-${other.arch}`);
  }
  assert.equal(describeRuntimeProblem(paths.runtimePath), null);
});

test('--mount and --vroot reach the runtime library before the first chunk, in order', () => {
  const examples = path.join(paths.root, 'examples');
  const image = paths.imagePath('inner');
  const code = 'local m = system.mounts() return table.concat({ system.vroot(), #m, m[1].point, m[2].point }, "|")';
  const result = run(['--mount', image, '/a', '--vroot', examples, '--mount', image, '/b', '-e', code]);
  assert.deepEqual([result.status, result.stdout, result.stderr], [0, `${examples}|2|/a|/b\n`, '']);

  // What the runtime refuses ends the run before any chunk, naming the
  // request and, where it can be seen from outside, why.
  const missing = path.join(examples, 'no-such.img');
  const notAnImage = path.join(examples, 'tour.lua');
  const cases = [
    [['--mount', missing, '/a'], `--mount ${missing} /a: the image does not exist`],
    [['--mount', examples, '/a'], `--mount ${examples} /a: the image is not a file`],
    [['--mount', notAnImage, '/a'], `--mount ${notAnImage} /a: the image is not a romfs image`],
    [['--mount', image, 'a'], `--mount ${image} a: the mount point is not absolute (it must start with /)`],
    [['--mount', image, '/a', '--mount', image, '/a'], `--mount ${image} /a: the mount point is taken (/a is mounted there)`],
    [['--mount', image, '/a/b', '--mount', image, '//a/./c/../b/'],
      `--mount ${image} //a/./c/../b/: the mount point is taken (/a/b is mounted there)`],
    [['--vroot', path.join(examples, 'no-such-dir')],
      `--vroot ${path.join(examples, 'no-such-dir')}: the runtime refused it (it reports no virtual root)`],
    [['--vroot', examples, '--vroot', image],
      `--vroot ${image}: the runtime refused it (it reports the virtual root ${examples})`],
  ];
  for (const [args, message] of cases) {
    const refused = run([...args, '-e', '_luastdout("not reached")']);
    assert.deepEqual([refused.status, refused.stdout, refused.stderr], [2, '', `luahost-run: ${message}\n`], args.join(' '));
  }
});

test('--time-limit and --memory-limit fail a chunk that goes past them, and wrong values are usage errors', () => {
  const cases = [
    ['an endless chunk', ['--time-limit', '200', '-e', 'while true do end'], 1, /time limit of 200 ms exceeded/],
    ['a chunk within the time', ['--time-limit', '60000', '-e', 'return 1'], 0, /^$/],
    ['a string past the memory', ['--memory-limit', '1000000', '-e', 'return #string.rep("x", 4e6)'], 1,
      /^luahost-run: \(command line\): memory limit of 1000000 bytes exceeded \(not enough memory\)\n$/],
    ['a memory size in megabytes', ['--memory-limit=1M', '-e', 'return #string.rep("x", 4e6)'], 1,
      /^luahost-run: \(command line\): memory limit of 1048576 bytes exceeded/],
    ['a time given with =', ['--time-limit=200', '-e', 'while true do end'], 1,
      /^luahost-run: \(command line\):1: time limit of 200 ms exceeded\nstack traceback:\n\t\(command line\):1: in main chunk\n\t\[C\]: \?\n$/],
    ['a negative time', ['--time-limit', '-5', '-e', 'return 1'], 2, /--time-limit needs a positive number/],
    ['a memory that is no number', ['--memory-limit', 'lots', '-e', 'return 1'], 2,
      /--memory-limit needs a positive number of bytes \(64K, 64M\), not lots/],
    ['a memory in an unknown unit', ['--memory-limit', '64T', '-e', 'return 1'], 2, /--memory-limit needs a positive number/],
    ['a memory below a byte', ['--memory-limit', '0.5', '-e', 'return 1'], 2, /--memory-limit needs a positive number/],
    ['a value for an option that takes none', ['--quiet=yes', '-e', 'return 1'], 2, /unknown option --quiet=yes/],
  ];
  for (const [label, args, status, stderr] of cases) {
    const result = run(args);
    assert.equal(result.status, status, `${label}: ${result.stderr}`);
    assert.match(result.stderr, stderr, label);
  }
});

test('--help prints the usage', () => {
  const result = run(['--help']);
  assert.equal(result.status, 0);
  assert.match(result.stdout, /^Usage: luahost-run \[options\] \[-e CODE\]\.\.\. \[SCRIPT\.lua \[ARGS\.\.\.\]\]/);
  // Where print goes, which nobody should have to guess, and what a memory
  // limit has to leave room for.
  assert.match(result.stdout, /print and io\.write are not\s+channels: they write to this process's standard output/);
  assert.match(result.stdout, /a\s+fresh state holds about 32 KB/);
});

test('the example script runs to its end as npm start runs it', () => {
  const examples = path.join(paths.root, 'examples');
  const root = scratchDir();
  const result = run(['--allow-javascript', '--vroot', root, '--mount', path.join(examples, 'assets.img'), '/assets',
    path.join(examples, 'tour.lua')]);
  assert.equal(result.status, 0, result.stderr);
  assert.match(result.stdout, /^Hello from Lua 5\.1/);
  assert.match(result.stdout, /JavaScript computed 1\+2\+3\+4 = 10 \(status 0\)/);
  assert.match(result.stdout, /Mounted .*assets\.img at \/assets\n/);
  assert.match(result.stdout, /greeting: 'grüß dich'/);
  assert.match(result.stdout, /Read back from the virtual root: written by the tour\n/);
  // Written in text mode: Windows ends the line with CR LF.
  assert.match(fs.readFileSync(path.join(root, 'notes.txt'), 'utf8'), /^written by the tour\r?\n$/);
  assert.match(result.stdout, /os\.execute: .*not available in a sandboxed session/);
  fs.rmSync(root, { recursive: true, force: true });
  assert.equal(result.stderr, 'this line went to the stderr channel\nwarning: and this one to the warning channel\n');
});

test('under --vroot, _luajs runs only with --allow-javascript', () => {
  const root = scratchDir();
  const chunk = ['-e', 'return (_luajs("String(6 * 7)"))'];
  const refused = run(['--vroot', root, ...chunk]);
  assert.equal(refused.status, 1);
  assert.match(refused.stderr, /_luajs is not available in a sandboxed session/);
  const allowed = run(['--allow-javascript', '--vroot', root, ...chunk]);
  assert.equal(allowed.status, 0, allowed.stderr);
  assert.equal(allowed.stdout, '42\n');
  fs.rmSync(root, { recursive: true, force: true });
});

// node.exe under Wine cannot write to a pipe at all, so a reader at the other
// end of one can only be tried on Linux.
const pipes = paths.isWindows && 'node.exe under Wine cannot write to a pipe';

// Starts luahost-run with its standard output a pipe that the test reads.
function startPiped(args) {
  const { spawn } = require('node:child_process');
  const child = spawn(process.execPath, [path.join(paths.root, 'bin', 'luahost-run.js'), ...args],
    { stdio: ['ignore', 'pipe', 'pipe'] });
  let stderr = '';
  child.stderr.setEncoding('utf8').on('data', (text) => { stderr += text; });
  const exited = new Promise((resolve) => child.on('close', (status, signal) => resolve({ status, signal, stderr })));
  return { child, exited };
}

// The sanitizers keep freed memory in quarantine, so resident memory measures
// nothing there.
const memory = process.env.LUAHOST_SANITIZED === '1' && 'a sanitizer build holds freed memory back';

test('a slow reader slows the script down instead of the output piling up in memory', { skip: pipes || memory }, async () => {
  // 128 MiB of output, in lines of 64 KiB; the script notes the largest
  // growth of the runner's memory that it sees on the way.
  const code = `
    local line = string.rep("x", 65535)
    local rss = function() return tonumber((_luajs("String(process.memoryUsage().rss)"))) end
    local start, peak = rss(), 0
    for i = 1, 2048 do
      _luastdout(line)
      if i % 64 == 0 then peak = math.max(peak, rss() - start) end
    end
    _luastderr(string.format("peak growth %d", peak))`;
  const { child, exited } = startPiped(['-e', code]);
  let received = 0;
  // A reader that takes a rest after every chunk it reads.
  child.stdout.on('data', (chunk) => {
    received += chunk.length;
    child.stdout.pause();
    setTimeout(() => child.stdout.resume(), 2);
  });
  const { status, stderr } = await exited;
  assert.equal(status, 0, stderr);
  assert.equal(received, 2048 * 65536);
  const peak = Number(/peak growth (\d+)/.exec(stderr)[1]);
  assert.ok(peak < 32 * 1024 * 1024, `the runner grew by ${peak} bytes while writing 128 MiB`);
});

// As it ends lua: Node.js ignores SIGPIPE, which the runner puts back, so
// that Lua's own print and io.write, which ignore a failed write, end too.
test('a reader that goes away ends the run at once and quietly, by SIGPIPE as lua ends', { skip: pipes }, async () => {
  const loops = [
    ['the stdout channel', 'while true do _luastdout("x") end'],
    ['print', 'while true do print("x") end'],
    ['io.write', 'while true do io.write("x") end'],
  ];
  for (const [label, code] of loops) {
    const { child, exited } = startPiped(['-e', code]);
    child.stdout.once('data', () => child.stdout.destroy());
    const { status, signal, stderr } = await exited;
    assert.deepEqual([status, signal, stderr], [null, 'SIGPIPE', ''], label);
  }
});
