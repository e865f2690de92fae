'use strict';
// The Lua text that luahost-run hands to dostring: a driver around each chunk
// that runs it as the lua interpreter runs a chunk (its arguments in `...`,
// a traceback for its error), the setup of Lua's own standard output, and its
// flush. Everything that depends on running chunks through dostring is here:
// dostring takes one string and gives back a converted value, so the driver
// compiles the chunk under its own name and wraps what comes back in a table
// that the runner reads.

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

// A run stopped on SIGINT, in the driver's handler: no JavaScript runs any
// more, so the report goes to the C library's standard error, after what Lua
// has buffered of its standard output, with lua's words and without the
// driver's frames (as chunkTraceback does).
const INTERRUPT_TEXT = [
  'local strings, pcall = type(string) == "table" and string or {}, pcall',
  'local find, gsub, sub = strings.find, strings.gsub, strings.sub',
  'local function interrupted(text)',
  '  pcall(function()',
  `    text = gsub(text, ${luaStringLiteral(STOPPED.replace(/[^\w ]/g, '%$&'))}, "interrupted!", 1)`,
  `    local cut = find(text, "\\n\\t%(tail call%): %?\\n\\t%[C%]: in function 'xpcall'")`,
  '    if cut then text = sub(text, 1, cut - 1) .. "\\n\\t[C]: ?" end',
  '    io.stdout:flush()',
  '    io.stderr:write("luahost-run: ", text, "\\n")',
  '  end)',
  'end',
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
    // Errors that the runtime raises from a hook (a stopped run) come from an
    // `error` that no Lua code called: the traceback starts below it.
    'local function firstLevel()',
    '  if type(getinfo) ~= "function" then return 2 end',
    '  local raiser = getinfo(3, "Sn")',
    '  if raiser and raiser.what == "C" and not raiser.name then return 3 end',
    '  return 2',
    'end',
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

module.exports = { driverText, chunkTraceback, outputSetupText, FLUSH_TEXT, luaStringLiteral };
