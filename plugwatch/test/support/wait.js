'use strict';
// Bounded polling: the monitor changes state on its own thread and the host
// delivers callbacks on later turns of the event loop, so tests wait for a
// condition, never for a fixed time. The bound only turns a hang into a failure.
const { setImmediate: nextTurn, setTimeout: delay } = require('node:timers/promises');

const DEFAULT_BOUND_MS = 60_000;

async function until(check, what, boundMs = DEFAULT_BOUND_MS) {
  const deadline = Date.now() + boundMs;
  for (let attempt = 0; ; attempt++) {
    const value = check();
    if (value) return value;
    if (Date.now() > deadline) throw new Error(`gave up waiting for ${what} after ${boundMs} ms`);
    // A few quick turns first; then let other threads and processes run.
    await (attempt < 50 ? nextTurn() : delay(1));
  }
}

module.exports = { until };
