#!/usr/bin/env node
'use strict';
// luahost-run: runs a Lua script with luahost the way an Electron application
// would, with this process standing in for the renderer's IPC and the main
// process that listens to it, and otherwise behaving as the lua interpreter
// does (its options, its messages and tracebacks, its standard output).
const crypto = require('node:crypto');
const fs = require('node:fs');
const path = require('node:path');
const tty = require('node:tty');
const util = require('node:util');
const { isMainThread, Worker } = require('node:worker_threads');
const { captureOutput } = require('../lib/output');
const { describeRuntimeProblem } = require('../lib/runtime-check');
const { describeMountProblem } = require('../lib/mount-check');
const { exportedNames } = require('../lib/exports');
const driver = require('../lib/run-driver');
const { version } = require('../package.json');

const USAGE = `Usage: luahost-run [options] [-e CODE]... [SCRIPT.lua [ARGS...]]

Runs the -e and -l chunks and then the script in one persistent Lua state and
prints the value that the last of them returns. The first word that is not an
option is the script: the words after it are the script's arguments (in \`arg\`
and \`...\`, as the lua interpreter gives them). "-" as the script reads it from
standard input, as does giving no script and no -e or -l while standard input
is not a terminal; "--" ends the options. LUA_INIT, when set, runs first (as
code, or "@FILE" for a file).

Options (a value may also follow as --option=VALUE, -eCODE, -lNAME):
  --runtime LIBRARY          the Lua runtime library to load (default: the
                             reference runtime built with the modules)
  --mount IMAGE MOUNTPOINT   mount a read-only romfs image at an absolute
                             point of the virtual namespace (repeatable)
  --vroot DIR                set the runtime's virtual root folder
  --time-limit MS            fail a chunk that runs longer than MS milliseconds
  --memory-limit BYTES       fail an allocation that would take the Lua state
                             past BYTES bytes (64K and 64M also serve); a
                             fresh state holds about 32 KB of it
  -e CODE                    run CODE as a chunk (repeatable, before the script)
  -l NAME                    require the library NAME (repeatable, in order
                             with -e)
  -q, --quiet                do not print the last chunk's result
  --as-dostring              run the chunks with dostring and print the
                             result as dostring gives it (numbers as 32-bit
                             integers, tables as objects, no zero bytes)
  -v, --version              print the versions of luahost-run and of Lua
  -h, --help                 print this help

Script output: _luastdout goes to standard output, _luastderr to standard
error, _luastdwarn to standard error marked "warning:", one line per call with
the arguments separated by tabs, as the script runs. In an application these
go to the main process over IPC. Lua's own print and io.write are not
channels: they write to this process's standard output, as they would to an
application's, buffered as the C library buffers it (by line on a terminal).
_luajs evaluates JavaScript in this process.

Exit status: 0 when every chunk ran, 1 when a chunk failed or a script cannot
be read (the error is shown, with a traceback, as lua shows it), 2 for wrong
usage, or a runtime library, a limit or a --mount/--vroot that cannot be used.
A reader of the output that goes away ends the run at once, as it ends lua.`;

const SHORT_USAGE = 'usage: luahost-run [options] [SCRIPT.lua [ARGS...]]\nTry luahost-run --help';

// Ends the run before any chunk fails: status 2 for a wrong command line
// (with a hint at --help) or a runtime library or setup request that cannot
// be used; status 1 for a script that cannot be read, as with lua.
class Stop extends Error {
  constructor(message, { hint = false, status = 2, plain = false } = {}) {
    super(message);
    this.hint = hint;
    this.status = status;
    this.plain = plain;
  }
}

// --- Writing as a terminal program does --------------------------------------
// Output to a pipe or a file goes straight to the file descriptor with
// blocking writes, never through a stream: a script's output arrives while
// dostring runs, so a stream's queue would grow without bound behind a slow
// reader, and a reader that went away would only be noticed after the script
// ended, if ever. A terminal gets a stream of its own (the run's thread is a
// Worker, whose process.stdout is a pipe to the main thread), which writes at
// once, as a terminal's stream does, and knows the Windows console's Unicode.

const sleeper = new Int32Array(new SharedArrayBuffer(4));

// A reader that went away ends the run at once and quietly. Where there is
// SIGPIPE it has ended the process already (see endOnBrokenPipe).
function readerGone() {
  process.exit(0);
}

function writeAll(fd, text) {
  const bytes = typeof text === 'string' ? Buffer.from(text, 'utf8') : text;
  for (let at = 0; at < bytes.length;) {
    try {
      at += fs.writeSync(fd, bytes, at);
    } catch (error) {
      if (error.code === 'EPIPE' || error.code === 'EOF') readerGone();
      // A descriptor that another process made non-blocking: wait for the reader.
      if (error.code !== 'EAGAIN') throw error;
      Atomics.wait(sleeper, 0, 0, 1);
    }
  }
}

function writerFor(fd) {
  if (!tty.isatty(fd)) return (text) => writeAll(fd, text);
  let stream = null;
  return (text) => {
    stream = stream || new tty.WriteStream(fd);
    stream.write(text);
  };
}

const writeOut = writerFor(1);
const writeErr = writerFor(2);

// Node.js ignores SIGPIPE, so a write into a pipe that nobody reads fails
// instead: Lua's print and io.write, which ignore the failure, would go on
// for ever. Listening for the signal and letting go of it puts back its
// default action (libuv restores SIG_DFL when its last watcher stops), and
// the process ends at such a write, whoever makes it, as lua does.
function endOnBrokenPipe() {
  if (process.platform === 'win32') return;
  const listener = () => {};
  process.on('SIGPIPE', listener);
  process.off('SIGPIPE', listener);
}

function textLines(strings) {
  const text = strings.join('\t');
  return text.endsWith('\n') ? text : `${text}\n`;
}

// A chunk's failure, sent by its driver on the stderr channel behind this
// marker, and what the runner knows of the chunk that runs now.
const FAILURE_MARKER = `luahost-run failure ${crypto.randomBytes(8).toString('hex')}:`;
const current = { failureShown: false };

// Lua's text: a string, or a Buffer of bytes that are not UTF-8, shown as
// they are.
function showFailure(text) {
  current.failureShown = true;
  writeErr(typeof text === 'string' ? `luahost-run: ${text}\n`
    : Buffer.concat([Buffer.from('luahost-run: '), text, Buffer.from('\n')]));
}

function onStderr(strings) {
  if (strings.length === 1 && strings[0].startsWith(FAILURE_MARKER)) {
    showFailure(driver.chunkTraceback(strings[0].slice(FAILURE_MARKER.length)));
  } else if (!current.failureShown) {
    // After the failure was shown, what comes is the module's own report of
    // the stopped run's error, raised again in the driver: shown already.
    writeErr(textLines(strings));
  }
}

// What an application's main process would do with the three channels.
const OUTPUT_HANDLERS = {
  stdout: (strings) => writeOut(textLines(strings)),
  stderr: onStderr,
  warn: (strings) => writeErr(textLines(strings).replace(/^(?=.)/gm, 'warning: ')),
};

// --- The command line ----------------------------------------------------------

function positiveNumber(option, text) {
  const value = Number(text);
  if (text.trim() === '' || !(value > 0)) throw new Stop(`${option} needs a positive number, not ${text}`, { hint: true });
  return value;
}

const SIZE_UNITS = { '': 1, k: 1024, m: 1024 ** 2, g: 1024 ** 3 };

// Bytes, or kilobytes, megabytes or gigabytes with K, M or G (of 1024).
function byteCount(option, text) {
  const [, number, unit] = /^(.*?)([kmg]?)$/i.exec(text.trim());
  const bytes = Math.floor(Number(number) * SIZE_UNITS[unit.toLowerCase()]);
  if (number.trim() === '' || !(bytes > 0)) {
    throw new Stop(`${option} needs a positive number of bytes (64K, 64M), not ${text}`, { hint: true });
  }
  return bytes;
}

// One entry per option: its names, how many values it takes, and what it does
// to the options being gathered.
const OPTIONS = [
  { names: ['-h', '--help'], values: 0, apply: (options) => { options.help = true; } },
  { names: ['-q', '--quiet'], values: 0, apply: (options) => { options.quiet = true; } },
  { names: ['-v', '--version'], values: 0, apply: (options) => { options.version = true; } },
  { names: ['--as-dostring'], values: 0, apply: (options) => { options.asDostring = true; } },
  { names: ['--runtime'], values: 1, apply: (options, [library]) => { options.runtime = library; } },
  { names: ['--vroot'], values: 1, apply: (options, args) => options.setup.push({ kind: 'vroot', args }) },
  { names: ['--mount'], values: 2, apply: (options, args) => options.setup.push({ kind: 'mount', args }) },
  { names: ['--time-limit'], values: 1, apply: (options, [ms]) => { options.limits.timeLimit = positiveNumber('--time-limit', ms); } },
  { names: ['--memory-limit'], values: 1, apply: (options, [bytes]) => { options.limits.memoryLimit = byteCount('--memory-limit', bytes); } },
  { names: ['-e'], values: 1, joined: true, apply: (options, [code]) => options.chunks.push({ kind: 'code', code }) },
  { names: ['-l'], values: 1, joined: true, apply: (options, [library]) => options.chunks.push({ kind: 'library', library }) },
];

const OPTION_BY_NAME = new Map(OPTIONS.flatMap((option) => option.names.map((name) => [name, option])));

// The option that `word` names and the value written into the word itself:
// --name=VALUE, or -eCODE and -lNAME as the lua interpreter takes them.
function optionOf(word) {
  const equals = word.startsWith('--') ? word.indexOf('=') : -1;
  if (equals > 0) return { name: word.slice(0, equals), inline: word.slice(equals + 1) };
  const short = word.slice(0, 2);
  if (word.length > 2 && OPTION_BY_NAME.get(short)?.joined) return { name: short, inline: word.slice(2) };
  return { name: word, inline: undefined };
}

function takeValues(argv, at, name, count, inline) {
  const given = inline === undefined ? [] : [inline];
  const values = [...given, ...argv.slice(at + 1, at + 1 + count - given.length)];
  if (values.length < count) {
    throw new Stop(`${name} needs ${count === 1 ? 'a value' : `${count} values`}`, { hint: true });
  }
  return { values, words: count - given.length };
}

// The script and its arguments: the first word that is not an option (or the
// word after "--") and everything after it.
function takeScript(options, argv, at) {
  options.script = { kind: 'file', file: argv[at], args: argv.slice(at + 1), before: argv.slice(0, at) };
}

function parseArguments(argv) {
  const options = {
    runtime: null, setup: [], limits: {}, chunks: [], script: null, quiet: false, help: false, version: false,
    asDostring: false,
  };
  for (let i = 0; i < argv.length; i++) {
    const word = argv[i];
    if (word === '--') {
      if (i + 1 < argv.length) takeScript(options, argv, i + 1);
      break;
    }
    if (!word.startsWith('-') || word === '-') {
      takeScript(options, argv, i);
      break;
    }
    const { name, inline } = optionOf(word);
    const option = OPTION_BY_NAME.get(name);
    if (!option || (inline !== undefined && option.values === 0)) throw new Stop(`unknown option ${word}`, { hint: true });
    const { values, words } = takeValues(argv, i, name, option.values, inline);
    option.apply(options, values);
    i += words;
  }
  return options;
}

// What runs, in lua's order: LUA_INIT, the -e and -l chunks, then the script;
// with none of the last three, standard input when it is not a terminal.
function chunksToRun(options, env, stdinIsTerminal) {
  const chunks = [];
  const init = env.LUA_INIT;
  if (init !== undefined && init !== '') {
    chunks.push(init.startsWith('@') ? { kind: 'file', file: init.slice(1), args: null } : { kind: 'init', code: init });
  }
  chunks.push(...options.chunks);
  let script = options.script;
  // -l does not count: lua reads standard input after the libraries too.
  if (!script && !options.chunks.some((chunk) => chunk.kind === 'code') && !options.version) {
    if (stdinIsTerminal) throw new Stop(SHORT_USAGE, { plain: true });
    script = { kind: 'file', file: '-', args: [], before: [] };
  }
  if (script) chunks.push(script);
  return chunks;
}

// --- Chunks --------------------------------------------------------------------

// strerror's words for what a script file may fail with, as lua says them.
const SYSTEM_MESSAGES = {
  ENOENT: 'No such file or directory',
  EACCES: 'Permission denied',
  EISDIR: 'Is a directory',
  ENOTDIR: 'Not a directory',
  ELOOP: 'Too many levels of symbolic links',
  ENAMETOOLONG: 'File name too long',
  EPERM: 'Operation not permitted',
};

// The file's bytes as they are.
function readSource(file) {
  let fd;
  try {
    fd = file === '-' ? 0 : fs.openSync(file, 'r');
  } catch (error) {
    throw new Stop(`cannot open ${file}: ${SYSTEM_MESSAGES[error.code] || error.message}`, { status: 1 });
  }
  try {
    return fs.readFileSync(fd);
  } catch (error) {
    throw new Stop(`cannot read ${file}: ${SYSTEM_MESSAGES[error.code] || error.message}`, { status: 1 });
  } finally {
    if (fd !== 0) fs.closeSync(fd);
  }
}

const BYTE_ORDER_MARK = Buffer.from([0xef, 0xbb, 0xbf]);

// The source bytes and the Lua chunk name of each chunk, read before anything
// runs so that a mistyped file name costs no half-finished run.
function readChunks(chunks) {
  return chunks.map((chunk) => {
    if (chunk.kind === 'code') return { bytes: Buffer.from(chunk.code), name: '=(command line)' };
    if (chunk.kind === 'init') return { bytes: Buffer.from(chunk.code), name: '=LUA_INIT' };
    if (chunk.kind === 'library') return { library: chunk.library, name: `=-l ${chunk.library}` };
    let bytes = readSource(chunk.file);
    if (bytes.subarray(0, 3).equals(BYTE_ORDER_MARK)) bytes = bytes.subarray(3);
    // A "#!" first line, as the stand-alone Lua interpreter allows; kept as a
    // comment so that line numbers in error messages stay right.
    if (bytes[0] === 0x23) bytes = Buffer.concat([Buffer.from('--'), bytes]);
    const name = chunk.file === '-' ? '=stdin' : `@${chunk.file}`;
    return { bytes, name, script: chunk.args ? chunk : undefined };
  });
}

// --- Results -------------------------------------------------------------------

// Lua strings arrive as ArrayBuffers: text where the bytes are valid UTF-8,
// a Buffer (shown as bytes) where they are not. A table met twice maps to one
// copy, so that util.inspect shows shared and cyclic parts as such.
const utf8 = new TextDecoder('utf-8', { fatal: true });
function readable(value, copies = new Map()) {
  if (value instanceof ArrayBuffer) {
    try {
      return utf8.decode(value);
    } catch {
      return Buffer.from(value);
    }
  }
  if (value === null || typeof value !== 'object') return value;
  if (copies.has(value)) return copies.get(value);
  const copy = {};
  copies.set(value, copy);
  for (const [key, item] of Object.entries(value)) copy[key] = readable(item, copies);
  return copy;
}

// The exact conversion's value, with strings that are not UTF-8 (which
// arrive as Uint8Arrays) shown as bytes, as the readable form of dostring's
// shows them.
function exactReadable(value, copies = new Map()) {
  if (value instanceof Uint8Array) return Buffer.from(value.buffer, value.byteOffset, value.byteLength);
  if (value === null || typeof value !== 'object') return value;
  if (copies.has(value)) return copies.get(value);
  const copy = Array.isArray(value) ? [] : {};
  copies.set(value, copy);
  for (const [key, item] of Object.entries(value)) {
    // A key "__proto__" stays a key.
    Object.defineProperty(copy, key, { value: exactReadable(item, copies), enumerable: true, writable: true, configurable: true });
  }
  return copy;
}

// Everything in full: no depth, array length or string length is cut.
function formatResult(value, { exact }) {
  const shown = exact ? exactReadable(value) : readable(value);
  if (typeof shown === 'string') return shown;
  return util.inspect(shown, {
    depth: Infinity, colors: tty.isatty(1), maxArrayLength: null, maxStringLength: null,
  });
}

const asText = (value) => (value instanceof ArrayBuffer ? Buffer.from(value).toString('utf8') : String(value));

// --- The runtime ---------------------------------------------------------------

function loadLuaObject(runtimeOption) {
  let luahost;
  let runtime;
  try {
    luahost = require('../lib/luahost');
    runtime = runtimeOption === null ? require('../lib/runtime') : path.resolve(runtimeOption);
  } catch (error) {
    throw new Stop(error.message);
  }
  try {
    return { lua: luahost.new(runtime), runtime };
  } catch (error) {
    const problem = describeRuntimeProblem(runtime);
    throw new Stop(`cannot load the Lua runtime library ${runtime}: ${problem || error.message}`);
  }
}

// The exports that the module needs to keep each limit; without them it
// refuses to run under the limit.
const LIMIT_EXPORTS = {
  timeLimit: { option: '--time-limit', names: ['lua_sethook'] },
  memoryLimit: { option: '--memory-limit', names: ['lua_getallocf', 'lua_setallocf', 'lua_gc'] },
};

function checkLimitsKept(runtime, limits) {
  const asked = Object.keys(limits);
  if (asked.length === 0) return;
  let names;
  try {
    names = new Set(exportedNames(runtime));
  } catch {
    return;  // the module's own refusal names the limit then
  }
  for (const limit of asked) {
    const { option, names: needed } = LIMIT_EXPORTS[limit];
    const missing = needed.filter((name) => !names.has(name));
    if (missing.length > 0) {
      throw new Stop(`${option}: the Lua runtime library ${runtime} cannot keep it: it lacks ${missing.join(', ')}`);
    }
  }
}

// The virtual root that the runtime reports, where it tells (the reference
// runtime's system.vroot()); undefined where it does not.
const REPORTED_VROOT = 'if type(system) == "table" and type(system.vroot) == "function" then '
  + 'return { reported = system.vroot() or false } end';

function sameDirectory(reported, asked) {
  try {
    return fs.realpathSync(reported) === fs.realpathSync(asked);
  } catch {
    return false;
  }
}

// The module does not say whether the runtime took the root; the runtime may.
function checkVroot(lua, dir) {
  const answer = lua.dostring(REPORTED_VROOT);
  if (answer === undefined) return;
  const reported = answer.reported instanceof ArrayBuffer ? asText(answer.reported) : null;
  if (reported === null || !sameDirectory(reported, dir)) {
    const now = reported === null ? 'no virtual root' : `the virtual root ${reported}`;
    throw new Stop(`--vroot ${dir}: the runtime refused it (it reports ${now})`);
  }
}

function applySetup(lua, setup) {
  const mounted = [];
  for (const { kind, args } of setup) {
    try {
      lua[kind](...args);
    } catch (error) {
      const problem = kind === 'mount' && describeMountProblem(args[0], args[1], mounted);
      throw new Stop(`--${kind} ${args.join(' ')}: ${problem || `the runtime refused it (${error.message})`}`);
    }
    if (kind === 'mount') mounted.push(args[1]);
    if (kind === 'vroot') checkVroot(lua, args[0]);
  }
}

// Buffered as the C library buffers a pipe or a file, and by line on a
// terminal; the Windows C runtime has no line buffering (it buffers fully
// instead), so a Windows console keeps its own.
function stdoutBufferMode() {
  if (!tty.isatty(1)) return 'full';
  return process.platform === 'win32' ? null : 'line';
}

// dostring throws only when the library cannot run scripts at all (it
// cannot create a Lua state: "No such device"), or when a limit is set that
// it cannot keep ("Invalid argument"): the library's fault, not a chunk's.
function runText({ lua, runtime }, source) {
  try {
    return lua.dostring(source);
  } catch (error) {
    throw new Stop(`the Lua runtime library ${runtime} cannot run scripts: ${error.message}`);
  }
}

function flushLuaOutput(host) {
  runText(host, driver.FLUSH_TEXT);
}

// Before the runner's own message about a library that may not run scripts.
function flushQuietly({ lua }) {
  try {
    lua.dostring(driver.FLUSH_TEXT);
  } catch {
    // Nothing of Lua's can be waiting then.
  }
}

// "script.lua", "(command line)", "stdin": where a chunk's failure came from.
const chunkPlace = (chunk) => chunk.name.replace(/^[=@]/, '');

// The failure of a chunk whose driver returned it, shown as lua shows it.
function showReturnedFailure(chunk, wrapped, limits) {
  if (current.failureShown) return;
  const failure = asText(wrapped.failure);
  if (failure === 'nil') {
    writeErr('luahost-run:\n');
  } else if (failure === 'object') {
    showFailure('(error object is not a string)');
  } else if (failure === 'reported') {
    // Sent on, but not through to the runner (the script replaced _luastderr).
    showFailure(driver.chunkTraceback(asText(wrapped.message)));
  } else {
    const message = asText(wrapped.message);
    const memoryLimited = message === 'not enough memory' && limits.memoryLimit !== undefined;
    showFailure(memoryLimited
      ? `${chunkPlace(chunk)}: memory limit of ${limits.memoryLimit} bytes exceeded (${message})`
      : message);
  }
}

// --- Two ways to run a chunk --------------------------------------------------
// Each runs one chunk and tells { value } or { failed }, flushes Lua's own
// standard output, and knows how its results print.

// dostring with a driver made of Lua text, as --as-dostring asks and as a
// runtime without the value-passing methods' exports allows. dostring takes
// text, so the bytes of a chunk arrive as UTF-8.
function dostringEngine(host, limits) {
  return {
    exact: false,
    runChunk(chunk) {
      const source = chunk.bytes === undefined ? undefined : chunk.bytes.toString('utf8');
      const wrapped = runText(host, driver.driverText({ ...chunk, source }, FAILURE_MARKER));
      // undefined: the driver itself was stopped after the failure (a time
      // limit raises its error again at once), which has been shown.
      if (wrapped === undefined) return { failed: true };
      if (wrapped.failure !== undefined) {
        showReturnedFailure(chunk, wrapped, limits);
        return { failed: true };
      }
      return { value: wrapped.value };
    },
    flush: () => flushLuaOutput(host),
  };
}

// Lua's text, which arrives as a string or, where it is not UTF-8, as a
// Uint8Array: edited as a string, and a Buffer of the same bytes for the
// latter.
function editText(text, edit) {
  if (typeof text === 'string') return edit(text);
  return Buffer.from(edit(Buffer.from(text).toString('latin1')), 'latin1');
}

const MISSING_EXPORTS = /needs Lua API functions that the runtime library does not export: (.*)$/;

// The driver's functions, as handles, or the names of the exports that
// the runtime lacks for `run`.
function valueDriver({ lua, runtime }) {
  try {
    return { kit: lua.run(driver.VALUE_DRIVER_TEXT, { name: driver.VALUE_DRIVER_NAME }) };
  } catch (error) {
    const missing = MISSING_EXPORTS.exec(error.message);
    if (missing) return { missing: missing[1] };
    throw new Stop(`the Lua runtime library ${runtime} cannot run scripts: ${error.message}`);
  }
}

// A failure as the driver returned it, or as the run's LuaError tells it
// when the driver itself was stopped.
function showValueFailure(chunk, failure, limits) {
  const [kind, message] = failure;
  if (kind === 'nil') {
    writeErr('luahost-run:\n');
  } else if (kind === 'object') {
    showFailure('(error object is not a string)');
  } else if (kind === 'reported') {
    showFailure(editText(message, driver.valueChunkTraceback));
  } else if (kind === 'unshowable') {
    showFailure(`the result of ${chunkPlace(chunk)} cannot be shown: ${message}`);
  } else if (message === 'not enough memory' && limits.memoryLimit !== undefined) {
    showFailure(`${chunkPlace(chunk)}: memory limit of ${limits.memoryLimit} bytes exceeded (${message})`);
  } else {
    showFailure(typeof message === 'string' ? message : Buffer.from(message));
  }
}

// The global `arg` as the lua interpreter sets it: the script at 0, its
// arguments at 1..n, and what came before it (the program, the runner's own
// options) at the negative indices. A Map, so that the keys are numbers.
function argTable({ file, args, before }) {
  const words = ['luahost-run', ...before];
  return new Map([
    ...words.map((word, i) => [i - words.length, word]),
    [0, file],
    ...args.map((word, i) => [i + 1, word]),
  ]);
}

// run and callAll: the chunk's bytes as they are, its arguments and results
// as values, its failures with a traceback from the driver's handler.
function valueEngine(host, kit, limits) {
  const { lua } = host;
  // The failure of a run that threw: the driver itself was stopped too (a
  // time limit raises again at once, and the handler kept the failure), or
  // a LuaError of its own ("not enough memory" outside the chunk), or a
  // result too deep to convert exactly.
  const failureOf = (error) => {
    if (error instanceof RangeError) return [false, 'unshowable', error.message];
    if (!(error instanceof require('../lib/luahost').LuaError)) throw error;
    const shown = lua.call(kit.failure);
    if (shown !== undefined) return [false, 'reported', shown];
    const text = error.luaTraceback ? `${error.message}\n${error.luaTraceback}` : error.message;
    return [false, 'plain', driver.valueChunkTraceback(text)];
  };
  const runOne = (chunk, wantResult) => {
    if (chunk.library !== undefined) return lua.callAll(kit.run, wantResult, undefined, chunk.library);
    const [compiled, message] = lua.callAll(kit.compile, chunk.bytes, chunk.name);
    // A chunk that does not compile has no traceback, as with lua.
    if (compiled === undefined) return [false, 'plain', message];
    if (chunk.script) lua.set('arg', argTable(chunk.script));
    return lua.callAll(kit.run, wantResult, compiled, undefined, ...(chunk.script ? chunk.script.args : []));
  };
  return {
    exact: true,
    runChunk(chunk, wantResult) {
      let outcome;
      try {
        outcome = runOne(chunk, wantResult);
      } catch (error) {
        outcome = failureOf(error);
      }
      if (outcome[0] === true) return { value: outcome[1] };
      // What Lua has buffered comes before the runner's message.
      lua.call(kit.flush);
      showValueFailure(chunk, outcome.slice(1), limits);
      return { failed: true };
    },
    flush: () => lua.call(kit.flush),
  };
}

// The value-passing methods where the runtime has their exports; dostring,
// with a notice, where it does not.
function chooseEngine(host, options) {
  if (options.asDostring) return dostringEngine(host, options.limits);
  const { kit, missing } = valueDriver(host);
  if (kit) return valueEngine(host, kit, options.limits);
  writeErr(`luahost-run: the Lua runtime library ${host.runtime} lacks ${missing}: running the chunks with dostring, as --as-dostring does\n`);
  return dostringEngine(host, options.limits);
}

// Runs the chunks in order and stops at the first that fails.
// Only the last chunk's result is converted, and not with --quiet.
function runChunks(engine, chunks, quiet) {
  let last;
  for (const [i, chunk] of chunks.entries()) {
    current.failureShown = false;
    let outcome;
    try {
      outcome = engine.runChunk(chunk, !quiet && i === chunks.length - 1);
    } finally {
      engine.flush();
    }
    if (outcome.failed) return { failed: true };
    last = outcome.value;
  }
  return { failed: false, last };
}

function versionLine(host) {
  const lua = runText(host, 'return _VERSION');
  return `luahost-run ${version} with ${lua === undefined ? 'a Lua without _VERSION' : asText(lua)} (${host.runtime})`;
}

function main(argv) {
  let host = null;
  try {
    const options = parseArguments(argv);
    if (options.help) {
      writeOut(`${USAGE}\n`);
      return 0;
    }
    const chunks = readChunks(chunksToRun(options, process.env, tty.isatty(0)));
    captureOutput(OUTPUT_HANDLERS);
    host = loadLuaObject(options.runtime);
    checkLimitsKept(host.runtime, options.limits);
    applySetup(host.lua, options.setup);
    runText(host, driver.outputSetupText(stdoutBufferMode()));
    if (options.version) writeOut(`${versionLine(host)}\n`);
    const engine = chooseEngine(host, options);
    Object.assign(host.lua, options.limits);
    const outcome = runChunks(engine, chunks, options.quiet);
    if (outcome.failed) return 1;
    if (!options.quiet && outcome.last !== undefined) writeOut(`${formatResult(outcome.last, engine)}\n`);
    return 0;
  } catch (error) {
    if (!(error instanceof Stop)) throw error;
    if (host) flushQuietly(host);
    writeErr(error.plain ? `${error.message}\n` : `luahost-run: ${error.message}\n`);
    if (error.hint) writeErr('Try luahost-run --help\n');
    return error.status;
  } finally {
    if (host) host.lua.free();
  }
}

// --- The two threads -----------------------------------------------------------
// The chunks run in a Worker, so that this thread is free to take SIGINT
// while a script runs: terminating the Worker stops its script at once (the
// module ends a Worker's run when its environment goes), and the driver's
// error handler then reports "interrupted!" with the traceback, as lua does.
function superviseRun(argv) {
  endOnBrokenPipe();
  const worker = new Worker(__filename, { argv });
  let interrupted = false;
  process.on('SIGINT', () => {
    interrupted = true;
    worker.terminate();
  });
  worker.on('exit', (status) => {
    process.exit(interrupted ? 130 : status);
  });
}

// A Worker's console writes through the main thread, later: JavaScript that
// a script runs with _luajs writes in order with the script, as it would
// without the Worker.
function consoleInOrder() {
  const { Console } = require('node:console');
  const { Writable } = require('node:stream');
  // A Writable calls write at once while nothing waits before it.
  const writer = (write) => new Writable({
    write(chunk, encoding, done) {
      write(chunk.toString());
      done();
    },
  });
  globalThis.console = new Console({ stdout: writer(writeOut), stderr: writer(writeErr) });
}

if (isMainThread) {
  superviseRun(process.argv.slice(2));
} else {
  consoleInOrder();
  process.exitCode = main(process.argv.slice(2));
}
