'use strict';
// A run outlived by the environment that began it, and a thread that cannot
// be created: the process survives and the monitor can be used again.
const test = require('node:test');
const assert = require('node:assert/strict');
const { fork, spawnSync } = require('node:child_process');
const { once } = require('node:events');
const fs = require('node:fs');
const path = require('node:path');
const paths = require('../../test/support/paths');
const { eventSkipReason, runScenario, scenarioReport, fixtureReport } = require('./support/child');

const skip = eventSkipReason();

test('a Worker terminated while its monitor runs ends the run; another environment starts a new one', { skip }, async (t) => {
  for (const when of ['starting', 'running']) {
    await t.test(`terminated while ${when}`, () => {
      const report = scenarioReport('worker terminated', when);
      assert.equal(report.workerStarted, true);
      if (when === 'running') assert.equal(report.workerCalled, true);
      assert.deepEqual(report.afterWorker, { calls: 1, odd: [] });
    });
  }
});

test('the process exits cleanly while a run is active', { skip }, async (t) => {
  for (const where of ['main', 'worker']) {
    await t.test(`run begun by the ${where} environment`, () => {
      const run = runScenario('exit while running', where);
      assert.equal(run.report && run.report.error, undefined);
      assert.deepEqual([run.status, run.signal], [7, null], run.output);
      assert.equal(run.report.exiting, true);
    });
  }
});

// The child's address space is capped just above what it uses, so that the
// thread's stack cannot be mapped, and lifted again afterwards.
const threadSkip = (paths.isWindows && 'no way to make thread creation fail from outside on Windows')
  || (process.env.LUAHOST_SANITIZED === '1' && 'the sanitizer reserves all address space up front')
  || (spawnSync('prlimit', ['--version'], { stdio: 'ignore' }).status !== 0 && 'needs prlimit')
  || false;

function limitAddressSpace(pid, bytes) {
  const limit = bytes === null ? 'unlimited' : String(bytes);
  const run = spawnSync('prlimit', ['--pid', String(pid), `--as=${limit}:unlimited`], { encoding: 'utf8' });
  assert.equal(run.status, 0, run.stderr);
}

function addressSpaceInUse(pid) {
  return Number(/VmSize:\s+(\d+) kB/.exec(fs.readFileSync(`/proc/${pid}/status`, 'utf8'))[1]) * 1024;
}

function threadStackBytes(pid) {
  const [soft] = /Max stack size\s+(\S+)/.exec(fs.readFileSync(`/proc/${pid}/limits`, 'utf8')).slice(1);
  return soft === 'unlimited' ? 2 * 1024 * 1024 : Number(soft);
}

test('start throws "Internal error." when its thread cannot be created, and the monitor stays usable', { skip: threadSkip }, async () => {
  const child = fork(path.join(__dirname, 'fixtures', 'thread-limit-child.js'), { stdio: ['ignore', 'inherit', 'inherit', 'ipc'] });
  const ask = async (request) => {
    child.send(request);
    const [answer] = await once(child, 'message');
    return answer;
  };
  try {
    assert.equal(await ask('loaded'), 'loaded');
    limitAddressSpace(child.pid, addressSpaceInUse(child.pid) + threadStackBytes(child.pid) / 2);
    assert.deepEqual(await ask('start'), { threw: 'Error', message: 'Internal error.', code: null });
    limitAddressSpace(child.pid, null);
    assert.deepEqual(await ask('start'), { result: true });
    assert.equal(await ask('stop when running'), 'stopped');
    // Nothing of the failed run holds the event loop: the child ends by itself.
    child.disconnect();
    const [status, signal] = await once(child, 'exit');
    assert.deepEqual([status, signal], [0, null]);
  } finally {
    child.kill();
  }
});

// Environments share the one monitor; Workers that call start at the same
// moment must not both begin a run.
test('of starts from several environments at once, at most one begins a run', async () => {
  const report = fixtureReport(path.join(__dirname, 'fixtures', 'concurrent-starts.js'), '20', '4');
  assert.ok(report.accepted.every((n) => n <= 1), `starts accepted per round: ${report.accepted}`);
  assert.ok(report.accepted.some((n) => n === 1), 'no round began a run');
});
