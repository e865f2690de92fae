'use strict';
// Where the built modules, the reference runtime and the test fixtures are, for
// the platform this Node.js runs on (Linux natively, or 32-bit Windows under
// Wine). LUAHOST_ADDON_DIR and LUAHOST_FIXTURE_DIR point elsewhere, as the
// sanitizer build does; LUAHOST_TEST_RUNTIME names another runtime library for
// the tests that run on any runtime (the kit's, say).
const path = require('node:path');

const root = path.resolve(__dirname, '..', '..');
const platformDir = `${process.platform}-${process.arch}`;
const isWindows = process.platform === 'win32';
const libraryExtension = isWindows ? '.dll' : '.so';

const addonDir = process.env.LUAHOST_ADDON_DIR || path.join(root, 'prebuilds', platformDir);
const fixtureDir = process.env.LUAHOST_FIXTURE_DIR || path.join(root, 'build', platformDir, 'fixtures');

module.exports = {
  root,
  isWindows,
  libraryExtension,
  addonDir,
  fixtureDir,
  luahostPath: path.join(addonDir, 'luahost.node'),
  plugwatchPath: path.join(addonDir, 'plugwatch.node'),
  runtimePath: process.env.LUAHOST_TEST_RUNTIME || path.join(addonDir, `luaruntime${libraryExtension}`),
  // True when the tests run on another runtime than the reference one, which
  // alone has the sandbox and the virtual file system.
  otherRuntime: Boolean(process.env.LUAHOST_TEST_RUNTIME),
  fixturePath: (name) => path.join(fixtureDir, `fixture-${name}${libraryExtension}`),
  // romfs images built from test/fixtures/images/<name>.
  imagePath: (name) => path.join(fixtureDir, `${name}.img`),
  nativeToolPath: (name) => path.join(fixtureDir, isWindows ? `${name}.exe` : name),
};
