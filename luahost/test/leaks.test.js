'use strict';
// Under the sanitizers: nothing that the module or the runtime allocates is
// left unreleased after many runs (LeakSanitizer, in a child process).
const test = require('node:test');
const assert = require('node:assert/strict');
const path = require('node:path');
const { spawnSync } = require('node:child_process');

test('many runs leak nothing of luahost or its runtime', {
  skip: !process.env.LUAHOST_SANITIZED && 'needs the sanitizer build',
}, () => {
  const child = spawnSync(process.execPath, ['--expose-gc', path.join(__dirname, 'children', 'many-runs.js')], {
    env: { ...process.env, ASAN_OPTIONS: 'detect_leaks=1:abort_on_error=0' },
    encoding: 'utf8',
  });
  const leaks = child.stderr.split(/\n(?=(?:Direct|Indirect) leak of )/).slice(1)
    .filter((report) => /luahost|lua-runtime|lua-5\.1/.test(report.split('\n\n')[0]));
  assert.deepEqual(leaks, [], child.stderr);
  assert.equal(child.status, 0, child.stderr);
});
