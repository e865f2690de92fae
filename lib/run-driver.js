'use strict';
// The Lua text of luahost-run: a driver around each chunk that runs it as the
// lua interpreter runs a chunk (its arguments in `...`, a traceback for its
// error), the setup of Lua's own standard output, and its flush. There are
// two drivers. The one for dostring (--as-dostring, and a runtime without the
// exports of the value-passing methods) is text made for each chunk: dostring
// takes one string and gives back a converted value, so the driver compiles
// the chunk under its own name and wraps what comes back in a table that the
// runner reads. The one for run and callAll is compiled once (see below).

// A Lua string literal holding exactly the UTF-8 bytes of `text`, in ASCII.
function luaStringLiteral(text) {
  let literal = '"';
  for (const byte of Buffer.from(text, 'utf8')) {
    const printable = byte >= 0x20 && byte < 0x7f && byte !== 0x22 && byte !== 0x5c;
    literal += printable ? String.fromCharCode(byte) : `\\${String(byte).padStart(3, '0')}`;
  }
  return `${literal}"`;
}

// The global `arg` as the lua interpreter sets it: the script at 0, its
// arguments at 1..n, and what came before it (the program, the runner's own
// options) at the negative indices.
function argTableText({ file, args, before }) {
  const entries = [];
  const words = ['luahost-run', ...before];
  words.forEach((word, i) => entries.push(`[${i - words.length}] = ${luaStringLiteral(word)}`));
  entries.push(`[0] = ${luaStringLiteral(file)}`);
  args.forEach((word, i) => entries.push(`[${i + 1}] = ${luaStringLiteral(word)}`));
  return `{ ${entries.join(', ')} }`;
}

// How the driver gets the function to run: a chunk compiled from its source
// under its name, or `require` for a library named with -l.
function chunkFunctionText(chunk) {
  if (chunk.library !== undefined) return 'local require = require';
  // dostring stops reading at a zero character, so the chunk text does too.
  const code = chunk.source.split('\0')[0];
  return [
    `local chunk, message = loadstring(${luaStringLiteral(code)}, ${luaStringLiteral(chunk.name)})`,
    // A chunk that does not compile has no traceback, as with lua.
    "if not chunk then return { failure = 'plain', message = message } end",
  ].join('\n');
}

function chunkArguments(chunk) {
  if (chunk.library !== undefined) return [luaStringLiteral(chunk.library)];
  return chunk.script ? chunk.script.args.map(luaStringLiteral) : [];
}

const DRIVER_FIRST_LINE = '-- luahost-run driver';

// The words of the error that luahost raises in a run whose Worker is being
// terminated, which the runner does on SIGINT.
const STOPPED = 'script stopped: its JavaScript environment is shutting down';

// The Lua function `interrupted(text)` that reports a run stopped on SIGINT
// to the C library's standard error, after what Lua has buffered of its
// standard output, with lua's words and without the driver's frames (as
// chunkTraceback does). `flush` and `write` are the statements that flush
// standard output and write `text`; find, gsub and sub are locals before it.
function interruptedFunction(flush, write) {
  return [
    'local function interrupted(text)',
    '  pcall(function()',
    `    text = gsub(text, ${luaStringLiteral(STOPPED.replace(/[^\w ]/g, '%$&'))}, "interrupted!", 1)`,
    `    local cut = find(text, "\\n\\t%(tail call%): %?\\n\\t%[C%]: in function 'xpcall'")`,
    '    if cut then text = sub(text, 1, cut - 1) .. "\\n\\t[C]: ?" end',
    `    ${flush}`,
    `    ${write}`,
    '  end)',
    'end',
  ];
}

// The Lua function `firstLevel()`: the level that a traceback starts at.
// Errors that the runtime raises from a hook (a stopped run) come from an
// `error` that no Lua code called: the traceback starts below it. `getinfo`
// is a local before it.
const FIRST_LEVEL_FUNCTION = [
  'local function firstLevel()',
  '  if type(getinfo) ~= "function" then return 2 end',
  '  local raiser = getinfo(3, "Sn")',
  '  if raiser and raiser.what == "C" and not raiser.name then return 3 end',
  '  return 2',
  'end',
];

// The report of a run stopped in the driver's handler, where no JavaScript
// runs any more.
const INTERRUPT_TEXT = [
  'local strings, pcall = type(string) == "table" and string or {}, pcall',
  'local find, gsub, sub = strings.find, strings.gsub, strings.sub',
  ...interruptedFunction('io.stdout:flush()', 'io.stderr:write("luahost-run: ", text, "\\n")'),
].join('\n');

// How Lua names the driver's text: its first line, cut short.
const DRIVER_SOURCE = '[string "-- luahost-run driver..."]';
const DRIVER_FRAME = /^\t(\[string "-- luahost-run driver\.\.\."\]:\d+: .*|\[C\]: in function 'xpcall'|\(tail call\): \?)$/;

// The traceback that lua prints, from the driver's: the chunk was
// tail-called by the driver's `run`, which xpcall called from the driver's
// main chunk; lua's own chunk is called by the interpreter's C code, the
// `[C]: ?` at the bottom.
// A library's `require`, called from the driver, names the driver's line.
function chunkTraceback(text) {
  const lines = (text.startsWith(DRIVER_SOURCE) ? text.replace(/^[^:]*:\d+: /, '') : text).split('\n');
  if (!lines.includes('stack traceback:')) return text;
  while (lines.length > 0 && DRIVER_FRAME.test(lines[lines.length - 1])) lines.pop();
  lines.push('\t[C]: ?');
  return lines.join('\n');
}

// The text given to dostring for one chunk. Its last result comes back as
// { value = v } ({} for none): dostring gives `undefined` both for a chunk
// that returns nothing and for one that failed. A failure comes back as
// { failure = kind, message = text }:
//   'reported': a string error, whose message and traceback were sent at
//     once on the stderr channel marked with `marker` (the error of a stopped
//     run is raised again as soon as the handler returns, so the driver may
//     never get to return it);
//   'nil', 'object': an error value that is nil or not a string;
//   'plain': no handler ran (a chunk that does not compile, "not enough
//     memory", "error in error handling").
// The traceback is debug.traceback's, as the state holds it when the error
// is raised, from the function that raised it down (chunkTraceback cuts the
// driver's own frames off).
function driverText(chunk, marker) {
  return [
    // The first line names the driver in tracebacks (DRIVER_SOURCE).
    DRIVER_FIRST_LINE,
    'local xpcall, select, type, send = xpcall, select, type, _luastderr',
    'local getinfo = type(debug) == "table" and debug.getinfo',
    chunkFunctionText(chunk),
    chunk.script ? `arg = ${argTableText(chunk.script)}` : '',
    ...FIRST_LEVEL_FUNCTION,
    // The handler's answer for an error that it has sent on: a table that no
    // script can raise.
    'local reported, shown = {}, nil',
    INTERRUPT_TEXT,
    'local function handler(e)',
    '  if type(e) ~= "string" and type(e) ~= "number" then return e end',
    '  shown = e',
    // Looked up at the error, as lua does: the chunk may have replaced it.
    '  local traceback = type(debug) == "table" and debug.traceback',
    '  if type(traceback) == "function" then shown = traceback(e, firstLevel()) end',
    `  if type(e) == "string" and find and find(e, ${luaStringLiteral(STOPPED)}, 1, true) then`,
    '    interrupted(shown)',
    '  else',
    `    send(${luaStringLiteral(marker)} .. shown)`,
    '  end',
    '  return reported',
    'end',
    'local function last(ok, ...)',
    "  local n = select('#', ...)",
    "  if not ok then",
    "    local e = ...",
    "    if e == reported then return { failure = 'reported', message = shown } end",
    "    if e == nil then return { failure = 'nil' } end",
    "    if type(e) == 'string' then return { failure = 'plain', message = e } end",
    "    return { failure = 'object' }",
    '  end',
    '  if n == 0 then return {} end',
    '  return { value = (select(n, ...)) }',
    'end',
    `local function run() return ${chunk.library !== undefined ? 'require' : 'chunk'}(${chunkArguments(chunk).join(', ')}) end`,
    'return last(xpcall(run, handler))',
  ].join('\n');
}

// Run once before the first chunk. Lua's print and io.write go through the C
// library's stdout of the runtime (which the host process left unbuffered:
// two write calls per print), buffered here as the C library buffers a pipe
// or a terminal; the channels then flush it before each line they send, so
// that print's lines and theirs keep their order. The stream and its flush
// are kept as they are now, before any script can replace them.
function outputSetupText(bufferMode) {
  const setvbuf = bufferMode ? `pcall(out.setvbuf, out, ${luaStringLiteral(bufferMode)})` : '';
  return [
    'local pcall, type = pcall, type',
    'local found, out = pcall(function() return io.stdout end)',
    'if not found or out == nil then return end',
    setvbuf,
    'local flush = out.flush',
    'local function flushFirst(send)',
    '  if type(send) ~= "function" then return send end',
    '  return function(...) pcall(flush, out) return send(...) end',
    'end',
    '_luastdout, _luastderr, _luastdwarn = flushFirst(_luastdout), flushFirst(_luastderr), flushFirst(_luastdwarn)',
  ].join('\n');
}

// What Lua has buffered of its standard output, written out before the
// runner writes anything of its own and at the end.
const FLUSH_TEXT = 'pcall(function() io.stdout:flush() end)';

// --- The driver of the value-passing methods -----------------------------------
// With `run` and `callAll`, nothing of a chunk or of its arguments becomes
// Lua source: the chunk's bytes are compiled by the state's own loadstring
// and called with its arguments as values. The driver is compiled once,
// before any chunk runs, and keeps what it relies on (loadstring, xpcall,
// debug.traceback, the standard streams) as it finds them then, so that a
// script that replaces them changes nothing of the runner's. A Lua handler
// still wraps each chunk: a Worker that is terminated (SIGINT) runs no more
// JavaScript, so only Lua can report where its script was stopped.

const VALUE_DRIVER_NAME = '=luahost-run driver';
const VALUE_DRIVER_FRAME = /^\t(luahost-run driver:\d+: .*|\[C\]: in function 'xpcall'|\(tail call\): \?)$/;

const VALUE_DRIVER_TEXT = [
  'local xpcall, pcall, select, type, unpack, loadstring = xpcall, pcall, select, type, unpack, loadstring',
  'local debugTable = type(debug) == "table" and debug or {}',
  'local traceback, getinfo = debugTable.traceback, debugTable.getinfo',
  'local strings = type(string) == "table" and string or {}',
  'local find, gsub, sub = strings.find, strings.gsub, strings.sub',
  'local stdout, flush, stderr, write',
  'pcall(function()',
  '  stdout, stderr = io.stdout, io.stderr',
  '  flush, write = stdout.flush, stderr.write',
  'end)',
  'local function flushOut() if flush then pcall(flush, stdout) end end',
  // A run stopped on SIGINT.
  ...interruptedFunction('flushOut()', 'write(stderr, "luahost-run: ", text, "\\n")'),
  ...FIRST_LEVEL_FUNCTION,
  // The last failure with its traceback, kept here rather than returned: a
  // stopped run raises again as soon as the handler returns.
  'local failure',
  'local function handler(e)',
  '  if type(e) ~= "string" and type(e) ~= "number" then return e end',
  '  local shown = e',
  '  if type(traceback) == "function" then shown = traceback(e, firstLevel()) end',
  `  if type(e) == "string" and find and find(e, ${luaStringLiteral(STOPPED)}, 1, true) then`,
  '    interrupted(shown)',
  '  else',
  '    failure = shown',
  '  end',
  '  return e',
  'end',
  'local function takeFailure() local shown = failure failure = nil return shown end',
  // true and the last result (none for none), or false and what failed:
  // "reported" with the handler\'s text, "nil", "object", or "plain" with
  // a message that no handler saw ("not enough memory").
  'local function outcome(wanted, ok, ...)',
  '  local n = select("#", ...)',
  '  if ok then',
  '    if n == 0 or not wanted then return true end',
  '    return true, (select(n, ...))',
  '  end',
  '  local e = ...',
  '  local shown = takeFailure()',
  '  if shown ~= nil then return false, "reported", shown end',
  '  if e == nil then return false, "nil" end',
  '  if type(e) == "string" then return false, "plain", e end',
  '  return false, "object"',
  'end',
  // A chunk with its arguments, or (chunk nil) the library to require, with
  // the `require` that the state holds at that moment, as lua looks it up;
  // its last result when it is wanted.
  'local function run(wanted, chunk, library, ...)',
  '  failure = nil',
  '  local n, args = select("#", ...), { ... }',
  '  local call',
  '  if chunk == nil then',
  '    local require = require',
  '    call = function() return require(library) end',
  '  else',
  '    call = function() return chunk(unpack(args, 1, n)) end',
  '  end',
  '  return outcome(wanted, xpcall(call, handler))',
  'end',
  'local function compile(code, name) return loadstring(code, name) end',
  'return { run = run, compile = compile, flush = flushOut, failure = takeFailure }',
].join('\n');

// The traceback that lua prints, from the value driver's: the chunk was
// tail-called by the driver's closure, which xpcall called from `run`, which
// the runner called; a library's `require` is named by the driver's closure.
function valueChunkTraceback(text) {
  const lines = text.replace(/^luahost-run driver:\d+: /, '').split('\n');
  if (!lines.includes('stack traceback:')) return lines.join('\n');
  while (lines.length > 0 && VALUE_DRIVER_FRAME.test(lines[lines.length - 1])) lines.pop();
  lines.push('\t[C]: ?');
  return lines.join('\n');
}

module.exports = {
  driverText, chunkTraceback, outputSetupText, FLUSH_TEXT, luaStringLiteral,
  VALUE_DRIVER_TEXT, VALUE_DRIVER_NAME, valueChunkTraceback,
};
