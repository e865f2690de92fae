'use strict';
// scripts/format.sh, which npm test's format leg runs with --check: it names a
// file whose formatting differs and fails, formats it in place without
// --check, and refuses to check at all (never passes) with a clang-format
// that is missing or of another version than the one the style is measured
// against.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { spawnSync } = require('node:child_process');
const paths = require('./support/paths');

const UNFORMATTED = 'static int  twice( int x ){return x*2;}\n';

// Runs the script on the given files, from the checkout, with `env` added.
function format(args, env = {}) {
  const run = spawnSync('bash', [path.join(paths.root, 'scripts', 'format.sh'), ...args], {
    cwd: paths.root, encoding: 'utf8', env: { ...process.env, ...env },
  });
  return { status: run.status, output: run.stdout + run.stderr };
}

test('format.sh names what differs, formats it, and refuses a clang-format it cannot trust', {
  skip: (paths.isWindows || process.env.LUAHOST_SANITIZED === '1') &&
    'scripts/format.sh is a Linux script that runs the same in every leg; the linux leg checks it',
}, (t) => {
  // Inside the checkout, so that clang-format finds the project's .clang-format.
  fs.mkdirSync(path.join(paths.root, 'build'), { recursive: true });
  const dir = fs.mkdtempSync(path.join(paths.root, 'build', 'format-script-'));
  t.after(() => fs.rmSync(dir, { recursive: true, force: true }));
  const file = path.join(dir, 'twice.c');
  fs.writeFileSync(file, UNFORMATTED);
  const otherVersion = path.join(dir, 'clang-format-17');
  fs.writeFileSync(otherVersion, '#!/bin/sh\necho "Debian clang-format version 17.0.6"\n', { mode: 0o755 });

  const differs = format(['--check', file]);
  assert.equal(differs.status, 1, differs.output);
  assert.match(differs.output, new RegExp(`^format: differs: ${file}$`, 'm'));
  assert.equal(fs.readFileSync(file, 'utf8'), UNFORMATTED, '--check leaves the file as it was');

  const formatted = format([file]);
  assert.equal(formatted.status, 0, formatted.output);
  assert.notEqual(fs.readFileSync(file, 'utf8'), UNFORMATTED);
  const clean = format(['--check', file]);
  assert.equal(clean.status, 0, clean.output);

  fs.writeFileSync(file, UNFORMATTED);
  const refusals = [
    ['a missing clang-format', path.join(dir, 'no-such-clang-format'), /not installed \(bash scripts\/setup\.sh installs/],
    ['a clang-format of another version', otherVersion, /is not clang-format 14/],
  ];
  for (const [what, program, message] of refusals) {
    const refused = format(['--check', file], { CLANG_FORMAT: program });
    assert.notEqual(refused.status, 0, `${what}: ${refused.output}`);
    assert.match(refused.output, message, what);
    assert.doesNotMatch(refused.output, /differs|formatted as/, `${what}: nothing is checked`);
  }
});
