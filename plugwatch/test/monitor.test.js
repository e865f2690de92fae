'use strict';
// The JavaScript contract of start and stop and the monitor's state machine,
// in this process: argument errors, refusals by state, runs in a row, and what
// a thousand runs leave behind.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const { spawnSync } = require('node:child_process');
const paths = require('../../test/support/paths');
const { plugwatch, stopWhenRunning, startWhenIdle } = require('./support/monitor');
const { until } = require('./support/wait');

const noop = () => {};

test('the exports are exactly start and stop; with no run, stop returns false', () => {
  assert.deepEqual(Object.keys(plugwatch), ['start', 'stop']);
  assert.deepEqual([plugwatch.start.name, plugwatch.stop.name], ['start', 'stop']);
  assert.equal(plugwatch.stop(), false);  // nothing has run in this process yet
});

const ARGUMENT_ERRORS = [
  ['no argument', [], 'Argument is required.'],
  ['a number', [1], 'Argument must be a function.'],
  ['a string', ['printer'], 'Argument must be a function.'],
  ['undefined', [undefined], 'Argument must be a function.'],
  ['null', [null], 'Argument must be a function.'],
  ['an object', [{ call() {} }], 'Argument must be a function.'],
  ['a function second', [1, noop], 'Argument must be a function.'],
];

function assertArgumentErrors(label) {
  for (const [name, args, message] of ARGUMENT_ERRORS) {
    assert.throws(() => plugwatch.start(...args), (error) => {
      assert.equal(error.constructor, Error, `${label}, ${name}`);
      assert.equal(error.message, message, `${label}, ${name}`);
      assert.equal(error.code, undefined, `${label}, ${name}`);
      return true;
    }, `${label}, ${name}`);
  }
}

test('start refuses a missing or non-function argument, and a later start with a function works', async () => {
  assertArgumentErrors('idle');
  await startWhenIdle(noop);
  await stopWhenRunning();
});

test('the argument checks come before the state check', async () => {
  await startWhenIdle(noop);
  assertArgumentErrors('during a run');
  assert.equal(plugwatch.start(noop), false);
  await stopWhenRunning();
  assertArgumentErrors('after stop');
});

test('stop twice during a run returns true, then false', async () => {
  await startWhenIdle(noop);
  assert.equal(await until(() => plugwatch.stop('arguments', 'ignored'), 'the run to reach running'), true);
  assert.equal(plugwatch.stop(), false);
});

// Whether the notification thread is still starting (or still ending) when
// the next call comes is up to the scheduler, so each run observes it once
// and the test asks for at least one observation of each kind; a monitor that
// let stop cancel a starting run, or start overlap an ending one, would show
// none. Either way every run must go on to running and end.
test('stop right after start does not cancel the run; start right after stop is refused while it ends', async () => {
  const RUNS = 50;
  let earlyStopsRefused = 0;
  let lateStartsRefused = 0;
  for (let run = 0; run < RUNS; run++) {
    await startWhenIdle(noop);
    if (plugwatch.stop() === false) {
      earlyStopsRefused++;
      await stopWhenRunning();  // the run went on to running
    }
    if (plugwatch.start(noop) === false) {
      lateStartsRefused++;
    } else {
      await stopWhenRunning();  // the old thread had ended already: a new run began
    }
  }
  assert.ok(earlyStopsRefused > 0, 'no stop came before the thread was running');
  assert.ok(lateStartsRefused > 0, 'no start came while the thread was ending');
});

// What a process has that a run could leave behind: threads, and on Linux
// open descriptors (the udev socket; the wake descriptor is made once).
function resources() {
  if (paths.isWindows) {
    const threads = spawnSync(paths.nativeToolPath('device_window'), [String(process.pid), 'threads'], { stdio: 'ignore' });
    return { threads: threads.status };
  }
  return { threads: fs.readdirSync('/proc/self/task').length, descriptors: fs.readdirSync('/proc/self/fd').length };
}

async function resourcesBack(baseline) {
  const same = (now) => Object.keys(baseline).every((k) => now[k] <= baseline[k]);
  await until(() => same(resources()), 'the threads and descriptors of ended runs to go').catch(() => {});
  assert.deepEqual(resources(), baseline);
}

test('1,000 start/stop cycles end idle with no thread or descriptor left over', async () => {
  await fs.promises.stat(__filename);  // brings up the host's worker pool before the baseline
  const threadsBefore = resources().threads;
  await startWhenIdle(noop);  // a first run makes what lasts for the process
  await stopWhenRunning();
  await until(() => resources().threads <= threadsBefore, 'the first run\'s thread to end');
  const baseline = resources();
  const callback = () => assert.fail('no device event was sent');
  for (let cycle = 0; cycle < 1000; cycle++) {
    await startWhenIdle(callback);
    await stopWhenRunning();
  }
  assert.equal(await startWhenIdle(noop), true);
  await stopWhenRunning();
  await resourcesBack(baseline);
});
