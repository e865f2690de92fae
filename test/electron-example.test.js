'use strict';
// examples/electron: its main process, preload script and page run together
// in this process against a stand-in of Electron's IPC, so that the example
// is known to deliver a script's results to the page and its output to the
// main process.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const vm = require('node:vm');
const Module = require('node:module');
const paths = require('./support/paths');
const { electronStandIn } = require('./support/electron-stand-in');

const exampleDir = path.join(paths.root, 'examples', 'electron');

// Resolves 'electron' to the stand-in and 'luahost...' to this checkout, as
// an application that installed the package would find them.
function installModules(t, electron) {
  const electronId = path.join(exampleDir, '<electron stand-in>');
  const cached = new Module(electronId);
  cached.exports = electron;
  cached.loaded = true;
  require.cache[electronId] = cached;
  const packageEntries = {
    luahost: 'luahost.js', 'luahost/output': 'output.js', 'luahost/runtime': 'runtime.js',
  };
  const original = Module._resolveFilename;
  Module._resolveFilename = function resolve(request, ...rest) {
    if (request === 'electron') return electronId;
    if (packageEntries[request]) return path.join(paths.root, 'lib', packageEntries[request]);
    return original.call(this, request, ...rest);
  };
  const savedRequire = Object.getOwnPropertyDescriptor(globalThis, 'require');
  t.after(() => {
    Module._resolveFilename = original;
    for (const file of [electronId, path.join(exampleDir, 'main.js'), path.join(exampleDir, 'preload.js')]) {
      delete require.cache[file];
    }
    if (savedRequire) Object.defineProperty(globalThis, 'require', savedRequire);
    else delete globalThis.require;
  });
}

test('the example application runs Lua in its preload script and its output reaches the main process', async (t) => {
  const { electron, page, windows, appEvents } = electronStandIn();
  installModules(t, electron);
  const logged = [];
  for (const level of ['log', 'error', 'warn']) {
    t.mock.method(console, level, (...args) => logged.push([level, args.join(' ')]));
  }

  require(path.join(exampleDir, 'main.js'));
  await new Promise(setImmediate);
  assert.equal(windows.length, 1);
  const [{ options, file }] = windows;
  assert.equal(file, path.join(exampleDir, 'index.html'));
  assert.deepEqual([options.webPreferences.contextIsolation, options.webPreferences.nodeIntegration], [true, false]);

  // The preload script runs in the window's context; here, in this one.
  require(options.webPreferences.preload);
  assert.deepEqual(Object.keys(page), ['lua']);

  // The page's own script, with nothing but what the preload exposed.
  const shown = {};
  const document = { getElementById: (id) => (shown[id] ??= {}) };
  vm.runInNewContext(fs.readFileSync(path.join(exampleDir, 'renderer.js'), 'utf8'), { window: page, document });

  assert.deepEqual(JSON.parse(shown.result.textContent), { sum: 3, text: 'grüß dich' });
  assert.deepEqual(logged, [
    ['log', "hello from the page's Lua"],
    ['warn', 'warning: the score starts at\t0'],
    ['error', '[string "error("a script that fails")"]:1: a script that fails'],
  ]);

  // Closing the last window detaches the listeners and quits.
  let quit = false;
  appEvents.on('quit', () => { quit = true; });
  appEvents.emit('window-all-closed');
  assert.equal(quit, true);
  const channels = ['asynchronous-luastdout', 'asynchronous-luastderr', 'asynchronous-luastdwarn'];
  assert.deepEqual(channels.map((c) => electron.ipcMain.listenerCount(c)), [0, 0, 0]);
});

test('the example pins an Electron that has a 32-bit Windows build, and its README names it', () => {
  const { devDependencies } = JSON.parse(fs.readFileSync(path.join(exampleDir, 'package.json'), 'utf8'));
  const pinned = devDependencies.electron;
  assert.match(pinned, /^\d+\.\d+\.\d+$/, 'an exact version, so that every install gets the same');
  // The package's Windows modules are win32-ia32 only, and Electron 44 dropped that build.
  assert.ok(Number(pinned.split('.')[0]) <= 43, `Electron ${pinned} has no win32-ia32 build`);
  const readme = fs.readFileSync(path.join(exampleDir, 'README.md'), 'utf8');
  assert.ok(readme.includes(`Electron ${pinned}`), 'the README names the pinned version');
  assert.ok(readme.includes('npm install --arch=ia32 electron'), 'the README says how to get the 32-bit Electron');
});
