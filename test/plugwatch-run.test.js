'use strict';
// plugwatch-run: one timestamped line per event, Ctrl-C stops the monitor and
// exits 0, a monitor that cannot start exits 1.
const test = require('node:test');
const assert = require('node:assert/strict');
const path = require('node:path');
const { runTool, startTool } = require('./support/run-tool');
const paths = require('./support/paths');

const fake = ['-r', path.join(__dirname, 'support', 'fake-plugwatch.js')];
const LINE = /^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3} [+-]\d{4} {2}USB printer plugged in or removed \(event (\d+)\)$/;
// Windows cannot deliver SIGINT to another process: Node.js there ends the
// target instead, and Ctrl-C reaches a program only from its console.
const noSigint = paths.isWindows && 'no SIGINT can be sent to another process on Windows';

test('a monitor that cannot start exits 1 with its message', () => {
  const cases = [
    ['throws', 'the monitor has no device events to listen to'],
    ['refuses', 'the monitor is already running in this process'],
  ];
  for (const [mode, message] of cases) {
    const result = runTool('plugwatch-run', [], { nodeArgs: fake, env: { FAKE_PLUGWATCH: mode } });
    assert.deepEqual([result.status, result.stdout, result.stderr],
      [1, '', `plugwatch-run: cannot start the printer monitor: ${message}\n`], mode);
  }
});

test('wrong usage exits 2; --help prints the usage', () => {
  const wrong = runTool('plugwatch-run', ['--frobnicate']);
  assert.equal(wrong.status, 2);
  assert.match(wrong.stderr, /unexpected argument --frobnicate/);
  const help = runTool('plugwatch-run', ['--help']);
  assert.equal(help.status, 0);
  assert.match(help.stdout, /^Usage: plugwatch-run/);
});

test('each event is one timestamped line; Ctrl-C stops the monitor, retrying until it can, and exits 0', { skip: noSigint }, async () => {
  const tool = startTool('plugwatch-run', [], { nodeArgs: fake, env: { FAKE_PLUGWATCH: 'events' } });
  await tool.waitFor(/event 2\)\n/);
  tool.child.kill('SIGINT');
  const result = await tool.finish();
  assert.deepEqual([result.status, result.signal], [0, null]);
  assert.deepEqual(result.stdout.trimEnd().split('\n').map((line) => line.match(LINE)?.[1]), ['1', '2']);
  assert.equal(result.stderr, 'plugwatch-run: watching for USB printers; Ctrl-C stops\nplugwatch-run: stopping\n' +
    'fake: stop refused\nfake: stop refused\nfake: stopped\n');
});

// With the real monitor: Linux only, where udev events can be injected.
function realEventsSkip() {
  if (paths.isWindows) return 'the Windows monitor is driven through its window by the plugwatch tests';
  if (process.env.LUAHOST_SANITIZED === '1') return 'the tool is JavaScript; the linux leg runs it with the real monitor';
  if (process.getuid() !== 0) return 'injecting udev events needs root: libudev drops events whose sender is not uid 0';
  const { spawnSync } = require('node:child_process');
  if (spawnSync('unshare', ['--net', 'true'], { stdio: 'ignore' }).status !== 0) {
    return 'needs a network namespace of its own (unshare --net) to keep injected events private';
  }
  return false;
}

test('with the real monitor, a printer plugged in and removed gives two lines, and Ctrl-C exits 0', { skip: realEventsSkip() }, () => {
  const { spawnSync } = require('node:child_process');
  const run = spawnSync('unshare', ['--net', process.execPath, path.join(__dirname, 'support', 'plugwatch-run-events.js')],
    { encoding: 'utf8', timeout: 60000 });
  const report = JSON.parse(run.stdout);
  assert.equal(report.error, undefined, report.error);
  assert.deepEqual([report.status, report.signal], [0, null], report.stderr);
  assert.deepEqual(report.stdout.trimEnd().split('\n').map((line) => line.match(LINE)?.[1]), ['1', '2']);
  assert.equal(report.stderr, 'plugwatch-run: watching for USB printers; Ctrl-C stops\nplugwatch-run: stopping\n');
});

test('with the real Windows monitor, arrival and removal messages to its window give two lines', {
  skip: !paths.isWindows && 'the Windows monitor is a window; the test above drives the Linux one',
}, async () => {
  const { spawnSync } = require('node:child_process');
  const tool = startTool('plugwatch-run', []);
  const deviceWindow = (...args) => spawnSync(paths.nativeToolPath('device_window'), [String(tool.child.pid), ...args],
    { stdio: 'ignore' }).status;
  try {
    await tool.waitFor(/watching/, 'stderr');
    for (const deadline = Date.now() + 20000; deviceWindow('find') !== 0;) {
      if (Date.now() > deadline) throw new Error('no EVENT_HANDLER window');
      await new Promise((resolve) => setTimeout(resolve, 25));
    }
    assert.equal(deviceWindow('send', '8000', '1'), 0); // DBT_DEVICEARRIVAL
    assert.equal(deviceWindow('send', '8004', '1'), 0); // DBT_DEVICEREMOVECOMPLETE
    await tool.waitFor(/event 2\)\n/);
  } finally {
    tool.child.kill();
  }
  const result = await tool.finish();
  assert.deepEqual(result.stdout.trimEnd().split('\n').map((line) => line.match(LINE)?.[1]), ['1', '2']);
});
