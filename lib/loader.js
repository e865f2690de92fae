'use strict';
// Finds the binaries of this package for the platform and architecture that
// this Node.js runs on.
//
// A loader of our own rather than node-gyp-build: node-gyp-build expects one
// add-on per package and picks the .node file of prebuilds/<platform>-<arch>/
// by its tags (runtime, napi, abi, libc), not by its name, so with luahost.node
// and plugwatch.node side by side it cannot tell which one was asked for; and
// its local-build fallback is node-gyp's build/Release/, which our CMake build
// does not produce. The reference Lua runtime, a plain shared library next to
// the modules, is found the same way.
//
// Where a binary is looked for:
//   - the local build named by LUAHOST_ADDON_DIR, when it is set: an explicit
//     choice (the sanitizer build, or a platform that ships no prebuilds), so
//     it is the only place looked in, and a folder without the binary is an
//     error that names it, never a silent fall back to other binaries;
//   - otherwise prebuilds/<platform>-<arch>/ of the package: the prebuilt
//     binaries that the package ships, which is also where a CMake build of a
//     checkout puts them.
const fs = require('node:fs');
const path = require('node:path');

const packageRoot = path.resolve(__dirname, '..');
const platformDir = `${process.platform}-${process.arch}`;
const runtimeFile = process.platform === 'win32' ? 'luaruntime.dll' : 'luaruntime.so';


// Inside a packaged Electron application this file lies in app.asar, an
// archive that only Electron's own file functions can read: the operating
// system's loader, which opens the runtime library by its path, cannot. The
// binaries are unpacked beside it (asarUnpack) into app.asar.unpacked.
function unpackedPath(candidate) {
  const archive = `${path.sep}app.asar${path.sep}`;
  const at = candidate.lastIndexOf(archive);
  if (at < 0) return candidate;
  return `${candidate.slice(0, at)}${path.sep}app.asar.unpacked${path.sep}${candidate.slice(at + archive.length)}`;
}

// The full path of `file` in the folder that it is looked for in.
function findBinary(file) {
  const chosen = process.env.LUAHOST_ADDON_DIR;
  if (chosen) {
    const candidate = unpackedPath(path.join(path.resolve(chosen), file));
    if (fs.existsSync(candidate)) return candidate;
    const error = new Error(
      `luahost: LUAHOST_ADDON_DIR names ${path.resolve(chosen)}, which holds no ${file} ` +
      `(looked for ${candidate}); point it at a folder of a build that has ${file} for ${platformDir}, ` +
      'or unset it to use the binaries that the package ships.');
    error.code = 'LUAHOST_NO_BINARY';
    throw error;
  }
  const shipped = unpackedPath(path.join(packageRoot, 'prebuilds', platformDir, file));
  if (fs.existsSync(shipped)) return shipped;
  const error = new Error(
    `luahost: no ${file} for ${platformDir} (platform ${process.platform}, architecture ${process.arch}); ` +
    `looked for ${shipped}. This package ships prebuilt binaries for linux-x64 and ` +
    'win32-ia32; elsewhere build from a checkout (npm run build) or set LUAHOST_ADDON_DIR to a folder ' +
    `that holds ${file}.`);
  error.code = 'LUAHOST_NO_BINARY';
  throw error;
}

// `name` is the module's file name without .node. require() keeps one copy per
// path, so every entry point that asks for a module gets the same exports.
function loadAddon(name) {
  return require(findBinary(`${name}.node`));
}

module.exports = { findBinary, loadAddon, platformDir, runtimeFile };
