'use strict';
// Runs one JavaScript snippet of the README in a process of its own, in the
// context that its first line names, as a copy of it would run there:
//   node doc-snippet.js CONTEXT SNIPPET.js RESULT.json
// CONTEXT is `main` (Electron's main process), `renderer` (a renderer with
// Node integration: a global require), `preload` (a preload script under
// context isolation: no global require), `worker` (a Worker thread) or `node`.
// 'electron' is the stand-in of support/electron-stand-in.js and 'luahost…'
// this checkout's package. RESULT.json gets what the snippet sent to the main
// process, what a page got from the functions that a preload exposed (called
// with PAGE_CHUNK), what a worker posted, and the error that the snippet threw.
const fs = require('node:fs');
const path = require('node:path');
const Module = require('node:module');

const root = path.resolve(__dirname, '..', '..');
const PACKAGE_ENTRIES = {
  luahost: 'luahost.js',
  'luahost/output': 'output.js',
  'luahost/runtime': 'runtime.js',
  'luahost/plugwatch': 'plugwatch.js',
};
const PAGE_CHUNK = 'local t = { text = "grüß dich" } t.self = t return t';

// Resolves the package's names to this checkout, and 'electron' to `electron`.
function installResolution(electron) {
  const electronId = path.join(root, '<electron stand-in>');
  if (electron) {
    const stand = new Module(electronId);
    stand.exports = electron;
    stand.loaded = true;
    require.cache[electronId] = stand;
  }
  const original = Module._resolveFilename;
  Module._resolveFilename = function resolve(request, ...rest) {
    if (electron && request === 'electron') return electronId;
    if (PACKAGE_ENTRIES[request]) return path.join(root, 'lib', PACKAGE_ENTRIES[request]);
    return original.call(this, request, ...rest);
  };
}

function describe(error) {
  return error instanceof Error ? `${error.name}: ${error.message}` : String(error);
}

async function runSnippet(context, snippet) {
  const result = { sent: [], page: [], posted: [], error: null };
  if (context === 'worker') {
    const { Worker } = require('node:worker_threads');
    const worker = new Worker(
      `require(${JSON.stringify(__filename)}).installResolution(); require(${JSON.stringify(snippet)});`,
      { eval: true });
    worker.on('message', (message) => result.posted.push(message));
    worker.on('error', (error) => { result.error = describe(error); });
    await new Promise((resolve) => worker.on('exit', resolve));
    return result;
  }
  const { electron, page } = require('./electron-stand-in').electronStandIn();
  const emit = electron.ipcMain.emit.bind(electron.ipcMain);
  electron.ipcMain.emit = (channel, event, strings, ...rest) => {
    result.sent.push({ channel, strings });
    return emit(channel, event, strings, ...rest);
  };
  installResolution(electron);
  const snippetRequire = Module.createRequire(snippet);
  // A renderer with Node integration has a global require; no other context has.
  if (context === 'renderer') globalThis.require = snippetRequire;
  try {
    snippetRequire(snippet);
    await new Promise(setImmediate);
    for (const api of Object.values(page)) {
      for (const [name, fn] of Object.entries(api)) {
        if (typeof fn === 'function') result.page.push({ name, value: JSON.stringify(fn(PAGE_CHUNK)) });
      }
    }
  } catch (error) {
    result.error = describe(error);
  }
  // A monitor that a snippet started keeps the process alive until stopped.
  const plugwatch = require.cache[path.join(root, 'lib', 'plugwatch.js')];
  if (plugwatch) plugwatch.exports.stop();
  return result;
}

if (require.main === module) {
  const [context, snippet, resultFile] = process.argv.slice(2);
  runSnippet(context, path.resolve(snippet)).then((result) => {
    fs.writeFileSync(resultFile, JSON.stringify(result));
    process.exit(0);
  });
}

module.exports = { installResolution, PAGE_CHUNK };
