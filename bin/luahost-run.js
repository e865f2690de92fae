#!/usr/bin/env node
'use strict';
// luahost-run: runs a Lua script with luahost the way an Electron application
// would, with this process standing in for the renderer's IPC and the main
// process that listens to it.
const fs = require('node:fs');
const path = require('node:path');
const tty = require('node:tty');
const util = require('node:util');
const { captureOutput } = require('../lib/output');
const { describeRuntimeProblem } = require('../lib/runtime-check');

const USAGE = `Usage: luahost-run [options] [-e CODE]... [SCRIPT.lua [ARGS...]]

Runs the -e chunks and then the script in one persistent Lua state and prints
the value that the last of them returns. The first word that is not an option
is the script: the words after it are the script's arguments (in \`arg\` and
\`...\`, as the lua interpreter gives them). "-" as the script reads it from
standard input; "--" ends the options.

Options:
  --runtime LIBRARY          the Lua runtime library to load (default: the
                             reference runtime built with the modules)
  --mount IMAGE MOUNTPOINT   mount a read-only file system image (repeatable)
  --vroot DIR                set the runtime's virtual root folder
  --time-limit MS            fail a chunk that runs longer than MS milliseconds
  --memory-limit BYTES       fail an allocation that would take the Lua state
                             past BYTES bytes
  --allow-javascript         let _luajs run also under --vroot (it then has the
                             full powers of this process)
  -e CODE                    run CODE as a chunk (repeatable, before the script)
  -q, --quiet                do not print the last chunk's result
  -h, --help                 print this help

Script output: _luastdout goes to standard output, _luastderr to standard
error, _luastdwarn to standard error marked "warning:", one line per call with
the arguments separated by tabs, as the script runs. In an application these
go to the main process over IPC. Lua's own print and io.write are not
channels: they write to this process's standard output, as they would to an
application's. _luajs evaluates JavaScript in this process.

Exit status: 0 when every chunk ran (also when the reader of the output went
away), 1 when a chunk failed (its error is shown), 2 for wrong usage, or a
runtime library or --mount/--vroot that cannot be used.`;

// Ends the run with status 2: a wrong command line (with a hint at --help),
// or a runtime library or setup request that the module refuses.
class UsageError extends Error {
  constructor(message, { hint = false } = {}) {
    super(message);
    this.hint = hint;
  }
}

// --- Writing as a terminal program does --------------------------------------
// Output to a pipe or a file goes straight to the file descriptor with
// blocking writes, never through process.stdout: a script's output arrives
// while dostring runs, so a stream's queue would grow without bound behind a
// slow reader, and a reader that went away would only be noticed after the
// script ended, if ever. A terminal keeps its stream, which writes as it is
// asked to and knows the Windows console's Unicode.

const sleeper = new Int32Array(new SharedArrayBuffer(4));

// A reader that went away ends the run at once and quietly.
function readerGone() {
  process.exit(0);
}

function writeAll(fd, text) {
  const bytes = Buffer.from(text, 'utf8');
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

function writerFor(fd, stream) {
  if (tty.isatty(fd)) return (text) => stream().write(text);
  return (text) => writeAll(fd, text);
}

const writeOut = writerFor(1, () => process.stdout);
const writeErr = writerFor(2, () => process.stderr);

function textLines(strings) {
  const text = strings.join('\t');
  return text.endsWith('\n') ? text : `${text}\n`;
}

// What an application's main process would do with the three channels.
const OUTPUT_HANDLERS = {
  stdout: (strings) => writeOut(textLines(strings)),
  stderr: (strings) => writeErr(textLines(strings)),
  warn: (strings) => writeErr(textLines(strings).replace(/^(?=.)/gm, 'warning: ')),
};

// --- The command line ----------------------------------------------------------

function positiveNumber(option, text) {
  const value = Number(text);
  if (text.trim() === '' || !(value > 0)) throw new UsageError(`${option} needs a positive number, not ${text}`, { hint: true });
  return value;
}

// One entry per option: its names, how many values it takes, and what it does
// to the options being gathered.
const OPTIONS = [
  { names: ['-h', '--help'], values: 0, apply: (options) => { options.help = true; } },
  { names: ['-q', '--quiet'], values: 0, apply: (options) => { options.quiet = true; } },
  { names: ['--runtime'], values: 1, apply: (options, [library]) => { options.runtime = library; } },
  { names: ['--vroot'], values: 1, apply: (options, args) => options.setup.push({ kind: 'vroot', args }) },
  { names: ['--mount'], values: 2, apply: (options, args) => options.setup.push({ kind: 'mount', args }) },
  { names: ['--time-limit'], values: 1, apply: (options, [ms]) => { options.limits.timeLimit = positiveNumber('--time-limit', ms); } },
  { names: ['--memory-limit'], values: 1, apply: (options, [bytes]) => { options.limits.memoryLimit = positiveNumber('--memory-limit', bytes); } },
  { names: ['--allow-javascript'], values: 0, apply: (options) => { options.allowJavaScript = true; } },
  { names: ['-e'], values: 1, apply: (options, [code]) => options.chunks.push({ kind: 'code', code }) },
];

const OPTION_BY_NAME = new Map(OPTIONS.flatMap((option) => option.names.map((name) => [name, option])));

function takeValues(argv, at, name, count) {
  const values = argv.slice(at + 1, at + 1 + count);
  if (values.length < count) {
    throw new UsageError(`${name} needs ${count === 1 ? 'a value' : `${count} values`}`, { hint: true });
  }
  return values;
}

// The script and its arguments: the first word that is not an option (or the
// word after "--") and everything after it.
function takeScript(options, argv, at) {
  options.script = { kind: 'file', file: argv[at], args: argv.slice(at + 1), before: argv.slice(0, at) };
  options.chunks.push(options.script);
}

function parseArguments(argv) {
  const options = { runtime: null, setup: [], limits: {}, chunks: [], script: null, quiet: false, help: false };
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
    const option = OPTION_BY_NAME.get(word);
    if (!option) throw new UsageError(`unknown option ${word}`, { hint: true });
    const values = takeValues(argv, i, word, option.values);
    option.apply(options, values);
    i += option.values;
  }
  if (!options.help && options.chunks.length === 0) {
    throw new UsageError('nothing to run: give a script or -e CODE', { hint: true });
  }
  return options;
}

// --- Chunks --------------------------------------------------------------------

// The source text and the Lua chunk name of each chunk, read before anything
// runs so that a mistyped file name costs no half-finished run.
function readChunks(chunks) {
  return chunks.map((chunk) => {
    if (chunk.kind === 'code') return { source: chunk.code, name: '=(command line)' };
    let source;
    try {
      source = fs.readFileSync(chunk.file === '-' ? 0 : chunk.file, 'utf8');
    } catch (error) {
      throw new UsageError(`cannot read ${chunk.file}: ${error.message}`);
    }
    source = source.replace(/^\uFEFF/, '');
    // A "#!" first line, as the stand-alone Lua interpreter allows; kept as a
    // comment so that line numbers in error messages stay right.
    if (source.startsWith('#')) source = `--${source}`;
    return { source, name: chunk.file === '-' ? '=stdin' : `@${chunk.file}`, script: chunk };
  });
}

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

// The text given to dostring for one chunk. The chunk is compiled under its
// own name, so that errors name the script file and line, and its last result
// comes back wrapped in a table: dostring gives `undefined` both for a chunk
// that returns nothing and for one that failed, and the wrapper tells the two
// apart without changing what the chunk sees (same state, same globals).
// dostring stops reading at a zero character, so the chunk text does too.
function driverText({ source, name, script }) {
  const code = source.split('\0')[0];
  const args = script ? script.args.map(luaStringLiteral) : [];
  return [
    'local loadstring, select, error = loadstring, select, error',
    `local chunk, message = loadstring(${luaStringLiteral(code)}, ${luaStringLiteral(name)})`,
    'if not chunk then error(message, 0) end',
    script ? `arg = ${argTableText(script)}` : '',
    'local function last(...)',
    "  local n = select('#', ...)",
    '  if n == 0 then return {} end',
    '  return { value = (select(n, ...)) }',
    'end',
    `return last(chunk(${args.join(', ')}))`,
  ].join('\n');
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

function formatResult(value) {
  const shown = readable(value);
  if (typeof shown === 'string') return shown;
  return util.inspect(shown, { depth: Infinity, colors: tty.isatty(1), maxArrayLength: null });
}

// --- The runtime ---------------------------------------------------------------

function loadLuaObject(runtimeOption) {
  let luahost;
  let runtime;
  try {
    luahost = require('../lib/luahost');
    runtime = runtimeOption === null ? require('../lib/runtime') : path.resolve(runtimeOption);
  } catch (error) {
    throw new UsageError(error.message);
  }
  try {
    return { lua: luahost.new(runtime), runtime };
  } catch (error) {
    const problem = describeRuntimeProblem(runtime);
    throw new UsageError(`cannot load the Lua runtime library ${runtime}: ${problem || error.message}`);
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
  const reported = answer.reported instanceof ArrayBuffer ? Buffer.from(answer.reported).toString('utf8') : null;
  if (reported === null || !sameDirectory(reported, dir)) {
    const now = reported === null ? 'no virtual root' : `the virtual root ${reported}`;
    throw new UsageError(`--vroot ${dir}: the runtime refused it (it reports ${now})`);
  }
}

function applySetup(lua, setup) {
  for (const { kind, args } of setup) {
    try {
      lua[kind](...args);
    } catch (error) {
      throw new UsageError(`--${kind} ${args.join(' ')}: ${error.message}`);
    }
    if (kind === 'vroot') checkVroot(lua, args[0]);
  }
}

// Runs the chunks in order and stops at the first that fails. dostring
// throws only when the library cannot run scripts at all (it cannot create a
// Lua state: "No such device"), which is the library's fault, not a chunk's.
function runChunks({ lua, runtime }, chunks) {
  let last;
  for (const chunk of chunks) {
    let wrapped;
    try {
      wrapped = lua.dostring(driverText(chunk));
    } catch (error) {
      throw new UsageError(`the Lua runtime library ${runtime} cannot run scripts: ${error.message}`);
    }
    if (wrapped === undefined) return { failed: true };
    last = wrapped.value;
  }
  return { failed: false, last };
}

function main(argv) {
  let host = null;
  try {
    const options = parseArguments(argv);
    if (options.help) {
      writeOut(`${USAGE}\n`);
      return 0;
    }
    const chunks = readChunks(options.chunks);
    captureOutput(OUTPUT_HANDLERS);
    host = loadLuaObject(options.runtime);
    applySetup(host.lua, options.setup);
    Object.assign(host.lua, options.limits);
    if (options.allowJavaScript) host.lua.allowJavaScript = true;
    const outcome = runChunks(host, chunks);
    if (outcome.failed) return 1;
    if (!options.quiet && outcome.last !== undefined) writeOut(`${formatResult(outcome.last)}\n`);
    return 0;
  } catch (error) {
    if (!(error instanceof UsageError)) throw error;
    writeErr(`luahost-run: ${error.message}\n`);
    if (error.hint) writeErr('Try luahost-run --help\n');
    return 2;
  } finally {
    if (host) host.lua.free();
  }
}

process.exitCode = main(process.argv.slice(2));
