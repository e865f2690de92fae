'use strict';
// The npm package as an application gets it: packed from a clone with nothing
// set up, installed from the tarball into an empty project with no build
// step, and loaded there, by the Linux Node.js natively and by the Windows
// ia32 Node.js under Wine; and the runtime kit's recipes run from it.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { spawnSync } = require('node:child_process');
const paths = require('./support/paths');
const { runLinuxShell, toUnixPath } = require('./support/linux-shell');
const { codeBlocks } = require('./support/readme-blocks');
const { exportedNames } = require('../lib/exports');

const sanitized = process.env.LUAHOST_SANITIZED === '1';
const platformDir = `${process.platform}-${process.arch}`;
const runtimeFile = `luaruntime${paths.libraryExtension}`;

// npm is the Linux one in both legs, run through support/linux-shell.js.

// Runs this platform's node in `cwd` with output in files: node.exe under
// Wine cannot write to a pipe.
function runNode(cwd, args, env = process.env) {
  const out = path.join(cwd, 'node.out');
  const err = path.join(cwd, 'node.err');
  const fds = [fs.openSync(out, 'w'), fs.openSync(err, 'w')];
  const run = spawnSync(process.execPath, args, { cwd, env, stdio: ['ignore', ...fds], timeout: 60000 });
  fds.forEach((fd) => fs.closeSync(fd));
  return { status: run.status, stdout: fs.readFileSync(out, 'utf8'), stderr: fs.readFileSync(err, 'utf8') };
}

// The files of a .tgz that npm pack wrote, with their contents: gzip around
// ustar, whose 512-byte headers hold the name and the octal size.
function tarballFiles(file) {
  const tar = require('node:zlib').gunzipSync(fs.readFileSync(file));
  const files = new Map();
  for (let at = 0; at + 512 <= tar.length && tar[at] !== 0;) {
    const field = (from, length) => tar.toString('latin1', at + from, at + from + length).replace(/\0.*$/s, '');
    const size = parseInt(field(124, 12).trim() || '0', 8);
    const prefix = field(345, 155);
    const name = (prefix ? `${prefix}/${field(0, 100)}` : field(0, 100)).replace(/^package\//, '');
    if (field(156, 1) === '0' || field(156, 1) === '') files.set(name, tar.subarray(at + 512, at + 512 + size));
    at += 512 + Math.ceil(size / 512) * 512;
  }
  return files;
}

const BINARIES = ['linux-x64/luahost.node', 'linux-x64/plugwatch.node', 'linux-x64/luaruntime.so',
  'win32-ia32/luahost.node', 'win32-ia32/plugwatch.node', 'win32-ia32/luaruntime.dll'].map((f) => `prebuilds/${f}`);

// The relative links of a Markdown file, as paths from the package root.
function markdownLinks(file) {
  const text = fs.readFileSync(path.join(paths.root, file), 'utf8');
  const links = [...text.matchAll(/\]\(([^)#\s]+)(?:#[^)]*)?\)/g)].map((m) => m[1]);
  return links.filter((link) => !/^[a-z]+:/.test(link)).map((link) => path.posix.join(path.posix.dirname(file), link));
}

// The tarball of this commit as a release makes it, by the recipe that the
// README gives (scripts/pack-from-clone.sh: a fresh clone with nothing set up,
// then npm pack), and which binaries of the clone's own prebuilds/ carry debug
// information afterwards. Only the machine's Debian packages and the download
// cache of this checkout are shared with the clone, never its build trees.
// Packed once per commit: the leg that comes second takes the first one's.
function packedCommit() {
  const root = toUnixPath(paths.root);
  const store = `${root}/build/package-test`;
  const script = [
    `commit=$(git -C '${root}' rev-parse HEAD)`,
    `done_dir='${store}'/$commit`,
    'if [ ! -f "$done_dir/result.json" ]; then',
    // What earlier commits packed is of no more use.
    `  find '${store}' -mindepth 1 -maxdepth 1 -type d -regex '.*/[0-9a-f]*\\(\\.tmp\\)?' -exec rm -rf {} +`,
    '  rm -rf "$done_dir.tmp" && mkdir -p "$done_dir.tmp"',
    `  LUAHOST_PACK_WORK="$done_dir.tmp/work" LUAHOST_DOWNLOAD_CACHE="$(readlink -f '${root}/.cache')" \\`,
    `    bash '${root}/scripts/pack-from-clone.sh' "$done_dir.tmp" >"$done_dir.tmp/pack.path"`,
    '  clone="$done_dir.tmp/work/luahost"',
    '  debug=$(cd "$clone" && for f in prebuilds/linux-x64/* prebuilds/win32-ia32/*; do',
    '    tools=; case "$f" in prebuilds/win32-*) tools=i686-w64-mingw32-;; esac',
    '    if "${tools}objdump" -h "$f" | grep -q "\\.debug_"; then printf "\\"%s\\"," "$f"; fi',
    '  done)',
    '  tgz=$(tail -n 1 "$done_dir.tmp/pack.path")',
    '  printf \'{"tarball":"%s","cloneDebugInfo":[%s]}\\n\' "$(basename "$tgz")" "${debug%,}" >"$done_dir.tmp/result.json"',
    '  rm -rf "$done_dir.tmp/work"',
    '  rm -rf "$done_dir" && mv "$done_dir.tmp" "$done_dir"',
    'fi',
    `echo "$commit" >'${store}/current'`,
  ].join('\n');
  fs.mkdirSync(path.join(paths.root, 'build', 'package-test'), { recursive: true });
  const dir = fs.mkdtempSync(path.join(paths.root, 'build', 'package-test', 'run-'));
  try {
    const run = runLinuxShell(dir, script, { timeoutMs: 30 * 60 * 1000 });
    if (run.status !== 0) return { log: run.log };
    const commit = fs.readFileSync(path.join(paths.root, 'build', 'package-test', 'current'), 'utf8').trim();
    const done = path.join(paths.root, 'build', 'package-test', commit);
    const result = JSON.parse(fs.readFileSync(path.join(done, 'result.json'), 'utf8'));
    return { packed: path.join(done, result.tarball), cloneDebugInfo: result.cloneDebugInfo, log: run.log };
  } finally {
    fs.rmSync(dir, { recursive: true, force: true });
  }
}

test('the packed package installs without a build step and loads both modules', {
  skip: sanitized && 'packing and installing involve no native code; the linux and windows legs run it',
}, async (t) => {
  const tmp = fs.mkdtempSync(path.join(paths.isWindows ? 'Z:\\tmp' : os.tmpdir(), 'luahost-package-'));
  // Wine's file functions cannot delete the symbolic links that npm makes.
  t.after(() => (paths.isWindows
    ? spawnSync('cmd.exe', ['/c', 'start', '/unix', '/bin/rm', '-rf', toUnixPath(tmp)], { stdio: 'ignore' })
    : fs.rmSync(tmp, { recursive: true, force: true })));
  const app = path.join(tmp, 'app');
  fs.mkdirSync(app);
  fs.writeFileSync(path.join(app, 'package.json'), JSON.stringify({ name: 'app', version: '1.0.0', private: true }));

  const { packed, cloneDebugInfo, log } = packedCommit();
  assert.ok(packed, log);
  const tarball = tarballFiles(packed);

  await t.test("npm pack leaves the developer's own binaries in prebuilds/ as they were", () => {
    // prepack built them, with their debug information, into the clone's prebuilds/.
    assert.deepEqual(BINARIES.filter((f) => !cloneDebugInfo.includes(f)), [], log);
  });

  await t.test('the tarball holds both platforms stripped, no sources and no build step', () => {
    const files = [...tarball.keys()];
    // The binaries, and what the example that the README shows runs.
    assert.deepEqual([...BINARIES, 'examples/tour.lua', 'examples/assets.img'].filter((f) => !tarball.has(f)), []);
    for (const binary of BINARIES) {
      assert.ok(!tarball.get(binary).includes('.debug_'), `${binary} carries debug information`);
    }
    const allowed = /^(lib|bin|types|examples)\/|^prebuilds\/(linux-x64|win32-ia32)\/|^(package\.json|README\.md|LICENSE|CHANGELOG\.md|lua-runtime\/README\.md|lua-runtime\/kit\/[^/]+|bench\/(results|README)\.md|cmake\/mingw-i686\.cmake)$/;
    assert.deepEqual(files.filter((f) => !allowed.test(f)), []);
    assert.ok(!files.includes('binding.gyp'), 'a binding.gyp would make npm compile on install');
    assert.ok(files.includes('examples/assets.img'), 'the example image, which git does not hold, is packed');
    const manifest = JSON.parse(fs.readFileSync(path.join(paths.root, 'package.json'), 'utf8'));
    const installSteps = ['preinstall', 'install', 'postinstall', 'prepare'].filter((s) => manifest.scripts[s]);
    assert.deepEqual(installSteps, []);
  });

  await t.test('everything the READMEs link to is in the tarball, and so is the changelog', () => {
    const links = [...markdownLinks('README.md'), ...markdownLinks('lua-runtime/README.md'), ...markdownLinks('bench/README.md'), 'CHANGELOG.md'];
    const files = [...tarball.keys()];
    const packedLink = (link) => tarball.has(link) || files.some((f) => f.startsWith(link.endsWith('/') ? link : `${link}/`));
    assert.deepEqual(links.filter((link) => !packedLink(link)), []);
  });

  const install = runLinuxShell(tmp, `cd '${toUnixPath(app)}' && npm install --offline --no-audit --no-fund '${toUnixPath(packed)}'`);
  assert.equal(install.status, 0, install.log);

  await t.test('both entry points load the binaries of the installed copy', () => {
    const probe = `
      const luahost = require('luahost');
      const plugwatch = require('luahost/plugwatch');
      const runtime = require('luahost/runtime');
      const lua = luahost.new(runtime);
      const report = {
        luahost: Object.keys(luahost),
        plugwatch: Object.keys(plugwatch).sort(),
        runtime,
        loaded: Object.keys(require.cache).filter((f) => f.endsWith('.node')),
        luaObject: lua.constructor.name,
      };
      lua.free();
      console.log(JSON.stringify(report));`;
    const run = runNode(app, ['-e', probe]);
    assert.equal(run.status, 0, run.stderr);
    const report = JSON.parse(run.stdout);
    const installed = path.join(app, 'node_modules', 'luahost', 'prebuilds', platformDir);
    assert.deepEqual(report, {
      luahost: ['new', 'LuaError'],
      plugwatch: ['start', 'stop'],
      runtime: path.join(installed, runtimeFile),
      loaded: [path.join(installed, 'luahost.node'), path.join(installed, 'plugwatch.node')],
      luaObject: 'LuaObject',
    });
  });

  await t.test('the declarations type-check in the installed project', {
    skip: paths.isWindows && 'the declarations are the same on every platform; the linux leg checks them',
  }, () => {
    fs.copyFileSync(path.join(__dirname, 'types', 'usage.ts'), path.join(app, 'usage.ts'));
    fs.copyFileSync(path.join(__dirname, 'types', 'tsconfig.json'), path.join(app, 'tsconfig.json'));
    const tsc = path.join(paths.root, 'node_modules', 'typescript', 'bin', 'tsc');
    // node16 resolves through the package's "exports", node10 (older
    // toolchains) through "types" and "typesVersions".
    for (const [module, resolution] of [['node16', 'node16'], ['commonjs', 'node10']]) {
      const run = spawnSync(process.execPath, [tsc, '-p', '.', '--module', module, '--moduleResolution', resolution],
        { cwd: app, encoding: 'utf8' });
      assert.equal(run.status, 0, `${resolution}: ${run.stdout}${run.stderr}`);
    }
  });

  await t.test("the README's kit recipes run from the installed package and make runtimes that keep the limits", () => {
    const recipes = codeBlocks(path.join(paths.root, 'README.md'))
      .filter((block) => block.tags['tested-by'] === 'test/package.test.js');
    const cases = [
      ['from the Lua sources', /-DLUA_SOURCE_DIR=.*\n(?!.*TOOLCHAIN)/, 'build/kit/luaruntime.so', !paths.isWindows],
      ["over the system's liblua5.1", /KIT_SYSTEM_LUA=ON/, 'build/kit/luaruntime.so', !paths.isWindows],
      ['for 32-bit Windows', /mingw-i686\.cmake/, 'build/kit-win32/luaruntime.dll', paths.isWindows],
    ];
    const kitNames = fs.readFileSync(path.join(app, 'node_modules', 'luahost', 'lua-runtime', 'kit', 'exports.txt'), 'utf8')
      .split(/\r?\n/).filter((line) => line.trim() !== '' && !line.startsWith('#'));
    const luaSource = `${toUnixPath(paths.root)}/.cache/lua-5.1.5`;
    for (const [label, pattern, output, forThisPlatform] of cases) {
      const recipe = recipes.find((block) => pattern.test(block.text));
      assert.ok(recipe, `the README has the recipe ${label}`);
      // Each platform's leg builds and loads the kind of library it can load.
      if (!forThisPlatform) continue;
      fs.rmSync(path.join(app, 'build'), { recursive: true, force: true });
      const run = runLinuxShell(tmp, `cd '${toUnixPath(app)}'\n${recipe.text.replaceAll('/path/to/lua-5.1.5', luaSource)}`,
        { timeoutMs: 10 * 60 * 1000 });
      assert.equal(run.status, 0, `${label}: ${run.log}`);
      const library = path.join(app, ...output.split('/'));
      assert.deepEqual(exportedNames(library).sort(), [...kitNames].sort(), label);
      const tool = path.join(app, 'node_modules', 'luahost', 'bin', 'luahost-run.js');
      const version = runNode(app, [tool, '--runtime', library, '-e', 'return _VERSION']);
      assert.deepEqual([version.status, version.stdout.trim()], [0, 'Lua 5.1'], `${label}: ${version.stderr}`);
      const stopped = runNode(app, [tool, '--runtime', library, '--time-limit', '100', '-e', 'while true do end']);
      assert.equal(stopped.status, 1, `${label}: ${stopped.stdout}${stopped.stderr}`);
      assert.match(stopped.stderr, /time limit of 100 ms exceeded/, label);
    }
  });

  await t.test('the installed commands start', () => {
    const bin = path.join(app, 'node_modules', 'luahost', 'bin');
    for (const tool of ['luahost-run', 'plugwatch-run']) {
      const run = runNode(app, [path.join(bin, `${tool}.js`), '--help']);
      assert.equal(run.status, 0, run.stderr);
      assert.match(run.stdout, new RegExp(`^Usage: ${tool}`));
    }
    if (!paths.isWindows) {
      // npm links commands for the platform that installed the package.
      const linked = spawnSync(path.join(app, 'node_modules', '.bin', 'luahost-run'), ['--help'], { encoding: 'utf8' });
      assert.equal(linked.status, 0, linked.stderr);
    }
  });
});

test('the loader takes LUAHOST_ADDON_DIR alone when it is set, and says where it looked when nothing fits', (t) => {
  // A copy of the package's JavaScript without its prebuilds folder.
  const pkg = fs.mkdtempSync(path.join(os.tmpdir(), 'luahost-loader-'));
  t.after(() => fs.rmSync(pkg, { recursive: true, force: true }));
  fs.cpSync(path.join(paths.root, 'lib'), path.join(pkg, 'lib'), { recursive: true });
  const probe = `
    try {
      const luahost = require(${JSON.stringify(path.join(pkg, 'lib', 'luahost.js'))});
      const runtime = require(${JSON.stringify(path.join(pkg, 'lib', 'runtime.js'))});
      luahost.new(runtime).free();
      console.log(JSON.stringify({ runtime }));
    } catch (error) {
      console.log(JSON.stringify({ code: error.code, message: error.message }));
    }`;
  const probeWith = (env) => {
    const saved = process.env.LUAHOST_ADDON_DIR;
    if (env === undefined) delete process.env.LUAHOST_ADDON_DIR;
    else process.env.LUAHOST_ADDON_DIR = env;
    try {
      const run = runNode(pkg, ['-e', probe]);
      assert.equal(run.status, 0, run.stderr);
      return JSON.parse(run.stdout);
    } finally {
      if (saved === undefined) delete process.env.LUAHOST_ADDON_DIR;
      else process.env.LUAHOST_ADDON_DIR = saved;
    }
  };

  assert.deepEqual(probeWith(paths.addonDir), { runtime: path.join(paths.addonDir, runtimeFile) });

  const shipped = path.join(pkg, 'prebuilds', platformDir);
  const elsewhere = path.join(pkg, 'no-build-here');
  // A build of the module alone: the runtime must not come from elsewhere unasked.
  const moduleOnly = path.join(pkg, 'module-only');
  fs.mkdirSync(moduleOnly);
  fs.copyFileSync(paths.luahostPath, path.join(moduleOnly, 'luahost.node'));
  const cases = [
    ['no binaries shipped and none chosen', undefined, false,
      [`no luahost.node for ${platformDir} (platform ${process.platform}, architecture ${process.arch})`,
        `looked for ${path.join(shipped, 'luahost.node')}.`]],
    ['a chosen folder that does not exist', elsewhere, true,
      [`LUAHOST_ADDON_DIR names ${elsewhere}, which holds no luahost.node`]],
    ['a chosen folder without the runtime, the package shipping one', moduleOnly, true,
      [`LUAHOST_ADDON_DIR names ${moduleOnly}, which holds no ${runtimeFile}`]],
  ];
  for (const [label, env, withShipped, parts] of cases) {
    fs.rmSync(shipped, { recursive: true, force: true });
    if (withShipped) fs.cpSync(paths.addonDir, shipped, { recursive: true });
    const { code, message } = probeWith(env);
    assert.equal(code, 'LUAHOST_NO_BINARY', `${label}: ${message}`);
    for (const part of parts) assert.ok(message.includes(part), `${label}: ${message}`);
  }
});

test('inside an Electron archive the loader takes the binaries from app.asar.unpacked', (t) => {
  // Laid out as electron-builder leaves an application with asarUnpack of the
  // prebuilds: the JavaScript in app.asar, the binaries beside it.
  const top = fs.mkdtempSync(path.join(os.tmpdir(), 'luahost-asar-'));
  t.after(() => fs.rmSync(top, { recursive: true, force: true }));
  const packed = path.join(top, 'app.asar', 'node_modules', 'luahost');
  const unpacked = path.join(top, 'app.asar.unpacked', 'node_modules', 'luahost', 'prebuilds', platformDir);
  fs.cpSync(path.join(paths.root, 'lib'), path.join(packed, 'lib'), { recursive: true });
  fs.mkdirSync(unpacked, { recursive: true });
  for (const name of ['luahost.node', runtimeFile]) fs.copyFileSync(path.join(paths.addonDir, name), path.join(unpacked, name));
  const probe = `
    const runtime = require(${JSON.stringify(path.join(packed, 'lib', 'runtime.js'))});
    require(${JSON.stringify(path.join(packed, 'lib', 'luahost.js'))}).new(runtime).free();
    console.log(JSON.stringify(runtime));`;
  const { LUAHOST_ADDON_DIR, ...packagedEnv } = process.env;
  const run = runNode(top, ['-e', probe], packagedEnv);
  assert.equal(run.status, 0, run.stderr);
  assert.equal(JSON.parse(run.stdout), path.join(unpacked, runtimeFile));
});

test('the container file packs with the recipe that the package test runs, on the Debian that setup is for', () => {
  // No container engine on the test machines builds it; what it runs is tested above.
  const dockerfile = fs.readFileSync(path.join(paths.root, 'packaging', 'Dockerfile'), 'utf8');
  const setup = fs.readFileSync(path.join(paths.root, 'scripts', 'setup.sh'), 'utf8');
  const debian = /Brings a Debian (\d+) machine/.exec(setup)[1];
  assert.match(dockerfile, new RegExp(`^FROM debian:${debian}\\b`, 'm'));
  const runs = dockerfile.split(/\n(?=[A-Z]+ )/).filter((step) => step.startsWith('RUN '));
  assert.ok(runs.some((step) => /bash \S*\/scripts\/pack-from-clone\.sh /.test(step)), dockerfile);
  assert.ok(fs.existsSync(path.join(paths.root, 'scripts', 'pack-from-clone.sh')));
});
