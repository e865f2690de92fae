'use strict';
// The sandbox's refusals by name come from one table (lua-runtime/libs/sandbox.c),
// whose guards stand in the libraries' tables: the READMEs list what that
// table says, and a guard is invisible to what it guards (the stack levels the
// debug functions count, the position an error names, the environment a
// function reads). runtime-refusals.test.js checks the refusals themselves
// against a list of its own.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const paths = require('../../test/support/paths');
const { scratchDir, freshRuntime, text } = require('../../test/support/scratch');

const read = (file) => fs.readFileSync(path.join(paths.root, file), 'utf8').replace(/\r\n/g, '\n');

// sandbox.c's rules, one a line: { library, function, when, calls, name }.
function sandboxRules() {
  const source = read('lua-runtime/libs/sandbox.c');
  const table = /static const sandbox_rule rules\[\] = \{\n([\s\S]*?)\n\};/.exec(source);
  assert.ok(table, 'sandbox.c has its table of rules');
  const lines = table[1].split('\n').filter((line) => !/^\s*(\/\*.*\*\/)?\s*$/.test(line));
  return lines.map((line) => {
    const rule = /^\s*\{"(\w+)",\s*"(\w+)",\s*(\w+),\s*(\w+),\s*"([^"]+)"\},?$/.exec(line);
    assert.ok(rule, `a rule a line in sandbox.c's table: ${line}`);
    const [, library, name, when, calls, message] = rule;
    return { function: `${library}.${name}`, when, calls, name: message };
  });
}

// The runtime README's words for each kind of refusal in sandbox.c.
const WHEN = {
  'in every session': 'ALWAYS',
  'in a sandboxed session': 'IN_SANDBOX',
  'in a sandboxed session; absent from a state opened in one': 'IN_SANDBOX_AND_ABSENT',
};

// The rows of the table under "### Refused functions", in the same shape.
function runtimeReadmeRows() {
  const readme = read('lua-runtime/README.md');
  const section = /\n### Refused functions\n([\s\S]*?)(?=\n#)/.exec(readme);
  assert.ok(section, 'lua-runtime/README.md has a section "Refused functions"');
  const rows = section[1].split('\n').filter((line) => line.startsWith('|')).slice(2);
  return rows.map((row) => {
    const [refused, when] = row.split('|').slice(1, -1).map((cell) => cell.trim());
    const named = /^`(\w+\.\w+)`/.exec(refused);
    assert.ok(named && when in WHEN, `a row of the README's table: ${row}`);
    return { function: named[1], when: WHEN[when], name: refused.replace(/`/g, '') };
  });
}

// The bullet of README.md's sandbox section that begins with `prefix`, on one line.
function readmeBullet(prefix) {
  const readme = read('README.md');
  const start = readme.indexOf(`\n- ${prefix}`);
  assert.ok(start >= 0, `README.md has a bullet that begins with ${prefix}`);
  const end = readme.slice(start + 1).search(/\n(- |\n)/);
  return readme.slice(start + 1, start + 1 + end).replace(/\s+/g, ' ');
}

const libraryFunctions = (words) =>
  [...new Set([...words.matchAll(/`((?:os|io|package|debug)\.\w+)/g)].map((m) => m[1]))].sort();

test('the READMEs list what sandbox.c refuses', () => {
  const rules = sandboxRules();
  assert.deepEqual(runtimeReadmeRows(), rules.map(({ function: name, when, name: message }) =>
    ({ function: name, when, name: message })), 'lua-runtime/README.md, row for row');

  const ofKind = (...kinds) => rules.filter(({ when }) => kinds.includes(when)).map((rule) => rule.function).sort();
  const vroot = readmeBullet('`lua.vroot(folder)`');
  assert.deepEqual(libraryFunctions(vroot), ofKind('IN_SANDBOX'),
    'README.md names each function that a sandbox refuses, but the debug ones');
  assert.match(vroot, /the debug library beyond `traceback` and `getinfo`/);
  assert.deepEqual(ofKind('IN_SANDBOX_AND_ABSENT').filter((name) => !name.startsWith('debug.')), [],
    'what a sandbox leaves out of a state is the debug library\'s');
  assert.deepEqual(rules.filter((rule) => ['debug.traceback', 'debug.getinfo'].includes(rule.function)), []);
  const always = [...readmeBullet('Without `vroot`').matchAll(/`(\w+\.\w+)` is refused in every session/g)]
    .map((m) => m[1]);
  assert.deepEqual(always, ofKind('ALWAYS'), 'README.md names what every session refuses');
});

// Runs the body under pcall in a function whose second line is the body's
// first: what it returns as text, or the error message.
function attempt(object, body) {
  return text(object.dostring(`local ok, r = pcall(function()
    ${body}
  end)
  return tostring(r)`));
}

test('a guard leaves the stack levels and environments as they were', (t) => {
  const { object } = freshRuntime(t);
  const cases = [
    ['debug.getlocal reads its caller', "local x = 'here' local name, value = debug.getlocal(1, 1) return name .. '=' .. value",
      'x=here'],
    ['debug.getlocal two levels up', `local outer = 'o'
      local function inner() local name, value = debug.getlocal(2, 1) return name .. '=' .. value end
      local found = inner() return found`, 'outer=o'],
    ['debug.setlocal writes its caller\'s', "local x = 1 debug.setlocal(1, 1, 'set') return x", 'set'],
    ['os.execute and os.exit share their library\'s environment',
      'return debug.getfenv(os.execute) == debug.getfenv(os.clock) and debug.getfenv(os.exit) == debug.getfenv(os.clock)',
      'true'],
    ['io.popen and io.tmpfile have the io library\'s, which holds its default files',
      'local env = debug.getfenv(io.popen) return env == debug.getfenv(io.open) and env == debug.getfenv(io.tmpfile) and env[2] == io.output()',
      'true'],
    ['package.loadlib has the package table', 'return debug.getfenv(package.loadlib) == package', 'true'],
    ['the debug functions share theirs', 'return debug.getfenv(debug.getlocal) == debug.getfenv(debug.traceback)', 'true'],
    ['the C searchers read package.cpath from the package table', `package.cpath = '/nowhere/?.so'
      return package.loaders[3]('mod') .. package.loaders[4]('a.b')`,
    "\n\tno file '/nowhere/mod.so'\n\tno file '/nowhere/a.so'"],
  ];
  assert.deepEqual(cases.map(([name, body]) => [name, attempt(object, body)]),
    cases.map(([name, , expected]) => [name, expected]));
});

test('a refusal names the script\'s line, and a wrong call fails as the function\'s own would', (t) => {
  const { object: early } = freshRuntime(t);
  early.dostring('return 1');  // the state is opened before the root
  early.vroot(scratchDir(t));
  const SANDBOXED = 'is not available in a sandboxed session';
  const cases = [
    ["os.execute('echo')", `os.execute ${SANDBOXED}`],
    ['os.execute({})', `os.execute ${SANDBOXED}`],
    ['os.exit(0)', 'os.exit is not available: it would end the host application'],
    ["os.setlocale('C')", `os.setlocale with a locale ${SANDBOXED}`],
    ["io.popen('echo')", `io.popen ${SANDBOXED}`],
    ['io.popen()', "bad argument #1 to 'popen' (string expected, got no value)"],
    ["io.popen('echo', {})", "bad argument #2 to 'popen' (string expected, got table)"],
    ['debug.getregistry()', `debug.getregistry ${SANDBOXED}`],
  ];
  const position = /^\[string "local ok, r = pcall\(function\(\)\.\.\."\]:2: /;
  assert.deepEqual(cases.map(([call]) => {
    const message = attempt(early, call);
    return [call, position.test(message) ? message.replace(position, '') : `no position: ${message}`];
  }), cases);
});
