'use strict';
// Runs a script in the Linux shell from either leg. Under Wine it is reached
// through Wine's `start /unix`, which neither waits for the program nor hands
// back its exit status, so the script leaves its status in a file that is
// waited for; node.exe under Wine cannot read a pipe, so output goes to files
// as well. Wine maps the Linux root to drive Z:.
const fs = require('node:fs');
const path = require('node:path');
const { spawnSync } = require('node:child_process');
const paths = require('./paths');

const toUnixPath = (p) => (paths.isWindows ? p.replace(/^[zZ]:/, '').replace(/\\/g, '/') : p);

// Runs `script` with bash in `dir` (where its log and status land); returns
// the status (null when it did not end in time) and the combined output.
// Under Wine the script is waited for `timeoutMs`.
function runLinuxShell(dir, script, { timeoutMs = 120000 } = {}) {
  const scriptFile = path.join(dir, 'step.sh');
  const log = path.join(dir, 'step.log');
  const statusFile = path.join(dir, 'step.status');
  fs.rmSync(statusFile, { force: true });
  fs.writeFileSync(scriptFile, [
    'export PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin',
    `( set -e; ${script} ) >'${toUnixPath(log)}' 2>&1`,
    `echo $? >'${toUnixPath(statusFile)}.tmp' && mv '${toUnixPath(statusFile)}.tmp' '${toUnixPath(statusFile)}'`,
  ].join('\n'));
  if (paths.isWindows) {
    spawnSync('cmd.exe', ['/c', 'start', '/unix', '/bin/bash', toUnixPath(scriptFile)], { stdio: 'ignore' });
    const sleeper = new Int32Array(new SharedArrayBuffer(4));
    for (const deadline = Date.now() + timeoutMs; !fs.existsSync(statusFile) && Date.now() < deadline;) {
      Atomics.wait(sleeper, 0, 0, 100);
    }
  } else {
    // The sanitizer legs preload their runtime into node; the tools run here
    // (bash, genromfs, git, npm) are not built for it, and ThreadSanitizer's
    // kills them.
    const { LD_PRELOAD, ...env } = process.env;
    spawnSync('bash', [scriptFile], { stdio: 'ignore', env });
  }
  const status = fs.existsSync(statusFile) ? Number(fs.readFileSync(statusFile, 'utf8')) : null;
  return { status, log: fs.existsSync(log) ? fs.readFileSync(log, 'utf8') : '' };
}

module.exports = { runLinuxShell, toUnixPath };
