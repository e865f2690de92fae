'use strict';
// The README's code blocks run as written, and the changelog's top version
// is the package's. Each block of the README says what it is in its
// info string: `js` snippets run here, each in the context its first line
// names (support/doc-snippet.js, against the stand-in of Electron's IPC);
// `console` sessions are run command by command and must print what the
// README shows; `sh` scripts run here unless marked; `text` is output.
// `norun` marks a block not meant to run as it stands, `tested-by=FILE` one
// that FILE runs, `continues` a snippet that goes on from the one before.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { spawnSync } = require('node:child_process');
const paths = require('./support/paths');
const { codeBlocks } = require('./support/readme-blocks');
const { runLinuxShell, toUnixPath } = require('./support/linux-shell');

const readme = path.join(paths.root, 'README.md');
const blocks = codeBlocks(readme);
const LANGUAGES = ['js', 'sh', 'console', 'text'];
const TAGS = ['norun', 'tested-by', 'continues'];
const runHere = (block) => block.language !== 'text' && !block.tags.norun && !block.tags['tested-by'];
const where = (block) => `README.md:${block.line}`;

function scratch(t) {
  const dir = fs.mkdtempSync(path.join(paths.isWindows ? 'Z:\\tmp' : os.tmpdir(), 'luahost-readme-'));
  t.after(() => fs.rmSync(dir, { recursive: true, force: true }));
  return dir;
}

// This platform's node in `cwd`, output in files: node.exe under Wine cannot
// write to a pipe.
function runNode(cwd, args) {
  const out = path.join(cwd, 'node.out');
  const err = path.join(cwd, 'node.err');
  const fds = [fs.openSync(out, 'w'), fs.openSync(err, 'w')];
  const run = spawnSync(process.execPath, args, { cwd, stdio: ['ignore', ...fds], timeout: 60000 });
  fds.forEach((fd) => fs.closeSync(fd));
  const read = (file) => fs.readFileSync(file, 'utf8').replace(/\r\n/g, '\n');
  return { status: run.status, stdout: read(out), stderr: read(err) };
}

test('every code block says what it is, and a block that another test runs is run there', () => {
  assert.ok(blocks.length > 0);
  for (const block of blocks) {
    assert.ok(LANGUAGES.includes(block.language), `${where(block)}: language "${block.language}" (${LANGUAGES.join(', ')})`);
    for (const tag of Object.keys(block.tags)) assert.ok(TAGS.includes(tag), `${where(block)}: unknown tag ${tag}`);
    const runner = block.tags['tested-by'];
    if (runner) {
      const file = path.join(paths.root, runner);
      assert.ok(fs.existsSync(file), `${where(block)}: ${runner} does not exist`);
      const source = fs.readFileSync(file, 'utf8');
      assert.ok(source.includes('tested-by') && source.includes(runner), `${where(block)}: ${runner} does not read the README's blocks`);
    }
  }
  // The tarball that the README installs is the one that npm pack makes.
  const { version } = JSON.parse(fs.readFileSync(path.join(paths.root, 'package.json'), 'utf8'));
  const named = [...fs.readFileSync(readme, 'utf8').matchAll(/luahost-(\d+\.\d+\.\d+)\.tgz/g)].map((m) => m[1]);
  assert.deepEqual([...new Set(named)], [version]);
});

// The context that a snippet's first line names.
function contextOf(text) {
  const first = text.split('\n')[0];
  const named = { '// main process': 'main', '// renderer': 'renderer', '// preload.js': 'preload', '// worker.js': 'worker' };
  return named[first.trim()] || 'node';
}

test('the JavaScript snippets run in the context they name, and their output arrives', async (t) => {
  const dir = scratch(t);
  const snippets = [];
  for (const block of blocks.filter((b) => b.language === 'js' && runHere(b))) {
    if (block.tags.continues) {
      const before = snippets.at(-1);
      snippets.push({ ...block, text: `${before.text}${block.text}`, context: before.context });
    } else {
      snippets.push({ ...block, context: contextOf(block.text) });
    }
  }
  assert.ok(snippets.some((s) => s.context === 'preload'), 'the README has a preload snippet');
  for (const [index, snippet] of snippets.entries()) {
    await t.test(`${where(snippet)} (${snippet.context})`, () => {
      const file = path.join(dir, `snippet-${index}.js`);
      const resultFile = path.join(dir, `snippet-${index}.json`);
      fs.writeFileSync(file, snippet.text);
      const run = runNode(dir, [path.join(__dirname, 'support', 'doc-snippet.js'), snippet.context, file, resultFile]);
      assert.equal(run.status, 0, run.stderr);
      const result = JSON.parse(fs.readFileSync(resultFile, 'utf8'));
      assert.equal(result.error, null, snippet.text);
      if (snippet.text.includes('_luastdout(')) {
        const arrived = snippet.context === 'worker'
          ? result.posted.filter((m) => m.channel === 'stdout')
          : result.sent.filter((m) => m.channel === 'asynchronous-luastdout');
        assert.ok(arrived.length > 0, `the output reached no one: ${JSON.stringify(result)}`);
      }
      if (snippet.context === 'preload') {
        // The page gets plain data: text for Lua strings, a cycle cut.
        assert.ok(result.page.length > 0, 'the preload exposes a function to the page');
        for (const { name, value } of result.page) assert.equal(value, '{"text":"grüß dich"}', name);
      }
    });
  }
});

// The commands of a `console` block and the lines that each prints.
function session(text) {
  const commands = [];
  for (const line of text.replace(/\n$/, '').split('\n')) {
    if (line.startsWith('$ ')) commands.push({ command: line.slice(2), output: [] });
    else commands.at(-1).output.push(line);
  }
  return commands;
}

test('the shell sessions print what the README shows', {
  skip: (paths.isWindows || process.env.LUAHOST_SANITIZED === '1') &&
    'the sessions are Linux shell commands with pipes, which node.exe under Wine cannot use; the linux leg runs them',
}, () => {
  for (const block of blocks.filter((b) => b.language === 'console' && runHere(b))) {
    for (const { command, output } of session(block.text)) {
      // Both streams, as a terminal shows them.
      const run = spawnSync('bash', ['-c', `{ ${command}\n} 2>&1`], { cwd: paths.root, encoding: 'utf8' });
      assert.equal(run.stdout, `${output.join('\n')}\n`, `${where(block)}: $ ${command}`);
    }
  }
});

test('the shell scripts that are meant to run here run', (t) => {
  const scripts = blocks.filter((b) => b.language === 'sh' && runHere(b));
  if (scripts.length === 0) return t.skip('every shell script of the README is run by another test or not meant to run');
  const dir = scratch(t);
  for (const block of scripts) {
    const run = runLinuxShell(dir, `cd '${toUnixPath(paths.root)}'\n${block.text}`);
    assert.equal(run.status, 0, `${where(block)}: ${run.log}`);
  }
});

test("the example script prints what the README's npm start shows", (t) => {
  const block = blocks.find((b) => b.language === 'console' && b.text.startsWith('$ npm start\n'));
  assert.ok(block, 'the README shows npm start');
  const shown = session(block.text)[0].output;
  assert.equal(shown[0], '...');
  // As scripts/start.sh runs it, from a folder of its own.
  const dir = scratch(t);
  fs.mkdirSync(path.join(dir, 'build', 'tour-root'), { recursive: true });
  fs.mkdirSync(path.join(dir, 'examples'));
  for (const file of ['tour.lua', 'assets.img']) {
    fs.copyFileSync(path.join(paths.root, 'examples', file), path.join(dir, 'examples', file));
  }
  const run = runNode(dir, [path.join(paths.root, 'bin', 'luahost-run.js'),
    '--vroot', 'build/tour-root', '--mount', 'examples/assets.img', '/assets', 'examples/tour.lua']);
  assert.equal(run.status, 0, run.stderr);
  assert.ok(run.stdout.includes(`\n${shown.slice(1).join('\n')}\n`), run.stdout);
});

test("the changelog's top version is the package's, and only an Unreleased entry may come before it", () => {
  const { version } = JSON.parse(fs.readFileSync(path.join(paths.root, 'package.json'), 'utf8'));
  const changelog = fs.readFileSync(path.join(paths.root, 'CHANGELOG.md'), 'utf8');
  const entries = [...changelog.matchAll(/^## (.*)$/gm)].map((m) => m[1]);
  const versions = entries.filter((entry) => entry !== 'Unreleased');
  assert.equal(versions[0].split(' ')[0], version, `the first version in CHANGELOG.md is not package.json's ${version}`);
  assert.ok(entries.indexOf('Unreleased') <= 0, 'an Unreleased entry comes first, above every version');
  assert.equal(new Set(versions.map((v) => v.split(' ')[0])).size, versions.length, 'each version has one entry');
});

// The Debian packages that scripts/setup.sh installs, by the profile that
// first wants them ('missing' for those it installs only where a command is missing).
function setupPackages() {
  const setup = fs.readFileSync(path.join(paths.root, 'scripts', 'setup.sh'), 'utf8');
  const groups = { start: [], cross: [], windows: [], all: [], missing: [] };
  const profileOf = { '': 'start', wants_cross: 'cross', wants_windows: 'windows', wants_tests: 'all' };
  for (const [line, condition = '', list] of setup.matchAll(/^(?:! (\w+) \|\| |command -v \w+ .*\|\| )?packages\+?=\(([^)]*)\)/gm)) {
    const group = line.startsWith('command -v') ? 'missing' : profileOf[condition];
    groups[group].push(...list.trim().split(/\s+/).map((name) => name.replace(/:i386$/, '')));
  }
  return groups;
}

// The same, as the README's setup bullet lists them.
function readmePackages() {
  const text = fs.readFileSync(readme, 'utf8');
  const bullet = /^- Debian packages \(`start`\):[^]*?(?=^- )/m.exec(text)[0];
  const names = (part) => [...part.matchAll(/`([^`]+)`/g)].map((m) => m[1]);
  const [, start, cross, windows, rest] = bullet.split(/\(`(?:start|cross|windows|all)`\)/);
  const [all, missing] = rest.split(/; and /);
  return {
    start: names(start), cross: names(cross), windows: names(windows), all: names(all),
    missing: names(missing.split(/ where /)[0]),
  };
}

test("the README lists the Debian packages that setup installs, by profile", () => {
  assert.deepEqual(readmePackages(), setupPackages());
});
