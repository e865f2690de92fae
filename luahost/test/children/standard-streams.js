'use strict';
// Reads and writes the process's standard streams from Lua, in a state made
// before the root was set and in one made after (or, "open", in a session
// that never asked for one), and writes what each chunk gave. In a child of
// its own: the parent holds its standard input open without writing and
// never reads its standard output, where a read or a large write would wait
// for ever.
//   node standard-streams.js (sandboxed | open) <root> <result.json>
const fs = require('node:fs');
const paths = require('../../../test/support/paths');

const [session, root, resultFile] = process.argv.slice(2);
const luahost = require(paths.luahostPath);

const text = (value) => (value instanceof ArrayBuffer ? Buffer.from(value).toString('utf8') : value);
// Enough to fill any pipe's buffer many times over.
const BIG = "string.rep('x', 4 * 1024 * 1024)";
const CHUNKS = {
  'io.read()': 'return tostring(io.read())',
  'io.read("*a")': "return string.format('%q', io.read('*a'))",
  'io.read(0)': 'return tostring(io.read(0))',
  'io.lines()': 'local n = 0 for l in io.lines() do n = n + 1 end return n',
  'io.stdin:read(1)': 'return tostring(io.stdin:read(1))',
  'io.stdin:lines()': 'local n = 0 for l in io.stdin:lines() do n = n + 1 end return n',
  'dofile()': "return select('#', dofile())",
  'loadfile()': "local f, m = loadfile() return type(f) .. ' ' .. select('#', f())",
  'io.write': `return table.concat({ tostring(io.write(${BIG})), select(2, io.write(${BIG})) }, ' ')`,
  'io.stdout:write': `return table.concat({ tostring(io.stdout:write(${BIG})), select(2, io.stdout:write('x')) }, ' ')`,
  'io.stderr:write': `return table.concat({ tostring(io.stderr:write(${BIG})), select(2, io.stderr:write('x')) }, ' ')`,
  'print': `for i = 1, 4 do print(${BIG}) end return 'ended'`,
  'io.stdout:flush()': "return table.concat({ tostring(io.stdout:flush()), select(2, io.flush()) }, ' ')",
  'io.stdout:seek()': "return table.concat({ select(2, io.stdout:seek('set')) }, ' ')",
  'io.stdout:setvbuf()': "return table.concat({ select(2, io.stdout:setvbuf('full', 4096)) }, ' ')",
};

// What an open session does with the same streams: the parent sends a line
// and reads what comes back.
const OPEN_CHUNKS = {
  'io.read()': 'return tostring(io.read())',
  'io.write': "return tostring(io.write('written by io.write\\n'))",
  'print': "print('written by', 'print') io.stdout:flush() return 'ended'",
};

const early = luahost.new(paths.runtimePath);
if (session === 'sandboxed') early.vroot(root);
const late = luahost.new(paths.runtimePath);
const results = {};
for (const [label, object] of [['early', early], ['late', late]]) {
  results[label] = {};
  for (const [name, chunk] of Object.entries(session === 'open' ? OPEN_CHUNKS : CHUNKS)) {
    try {
      results[label][name] = String(text(object.dostring(chunk)));
    } catch (error) {
      results[label][name] = `threw ${error.message}`;
    }
  }
  // In an open session the first run has had the line the parent sent.
  if (session === 'open') break;
}
fs.writeFileSync(resultFile, JSON.stringify(results));
late.free();
early.free();
