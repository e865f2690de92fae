'use strict';
// npm test's own output (scripts/test.sh): one line per leg and step, each
// test run's full output in a log that a failing step names, the failed tests
// by name in the line before the last, and the counts in the last line. Run
// on the linux leg alone, over fixture test files instead of the suite.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const paths = require('./support/paths');
const { runLinuxShell } = require('./support/linux-shell');

const fixtures = 'test/fixtures/test-script';
const steps = [
  ['the tests', 'linux-tests'],
  ["the runtime tests on the kit's runtime built from the Lua sources", 'linux-kit-lua-source'],
  ["the runtime tests on the kit's runtime over the system's liblua5.1", 'linux-kit-system-lua'],
];
const failure = `${fixtures}/failing.js › a group › a failing case`;

test('npm test says one line per step, names the logs and the failed tests, and ends in the counts', {
  skip: (paths.isWindows || process.env.LUAHOST_SANITIZED === '1') &&
    'scripts/test.sh is a Linux script that runs the same in every leg; the linux leg checks it',
}, (t) => {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'luahost-test-script-'));
  t.after(() => fs.rmSync(dir, { recursive: true, force: true }));
  const logs = path.join(dir, 'logs');
  const cases = [
    {
      files: ['passing.js'],
      status: 0,
      lines: [
        ...steps.map(([what]) => `test: linux: ${what} ... 1 passed, 0 failed, 0 skipped`),
        'test: all legs passed (linux)',
        'test: 3 passed, 0 failed, 0 skipped',
      ],
    },
    {
      files: ['passing.js', 'failing.js'],
      status: 1,
      lines: [
        ...steps.flatMap(([what, log]) => [
          `test: linux: ${what} ... 2 passed, 2 failed, 1 skipped; the full output is in ${logs}/${log}.log`,
          `  | ${failure}`,
        ]),
        `test: FAILED (linux): ${steps.map(([, log]) => `${log}: ${failure}`).join('; ')}`,
        'test: 6 passed, 6 failed, 3 skipped',
      ],
    },
  ];
  for (const { files, status, lines } of cases) {
    const run = runLinuxShell(dir, [
      `cd '${paths.root}'`,
      // The runner of this test tells the runners that it starts to report to it, not in TAP.
      `env -u NODE_TEST_CONTEXT LUAHOST_TEST_LOG_DIR='${logs}' LUAHOST_TEST_FILES='${files.map((f) => `${fixtures}/${f}`).join(' ')}' bash scripts/test.sh linux`,
    ].join(' && '));
    assert.equal(run.status, status, run.log);
    // The long steps say how long they took, which varies.
    const shown = run.log.replace(/ \(\d+ s\)/g, '').split('\n');
    assert.deepEqual(shown, [
      'test: setting up what is missing (all) ... done',
      'test: linux: building (linux-x64) ... done',
      ...lines,
      '',
    ], run.log);
    for (const [, log] of steps) {
      const text = fs.readFileSync(path.join(logs, `${log}.log`), 'utf8');
      assert.match(text, /^# pass \d+$/m, `${log}.log holds the runner's TAP output`);
    }
    if (status !== 0) {
      assert.match(fs.readFileSync(path.join(logs, 'linux-tests.log'), 'utf8'), /the cause of the failure/);
    }
  }
});
