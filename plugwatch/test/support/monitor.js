'use strict';
// The module under test and the two waits every run needs. JavaScript can see
// the monitor's state only through start and stop: stop returns true only when
// a run is running (and ends it), start returns true only when the monitor is idle.
const paths = require('../../../test/support/paths');
const { until } = require('./wait');

const plugwatch = require(paths.plugwatchPath);

// Waits for the run to reach running, then ends it.
function stopWhenRunning() {
  return until(() => plugwatch.stop(), 'the run to reach running');
}

// Waits for the previous run's thread to have ended, then begins a new run.
function startWhenIdle(callback) {
  return until(() => plugwatch.start(callback), 'the monitor to be idle again');
}

module.exports = { plugwatch, stopWhenRunning, startWhenIdle };
