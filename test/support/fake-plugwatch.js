'use strict';
// Preloaded (node -r) into plugwatch-run to stand in for the plugwatch module,
// for what a test cannot make the real monitor do on demand. FAKE_PLUGWATCH
// picks the behaviour:
//   throws    start throws, as a monitor that cannot start
//   refuses   start returns false
//   events    start succeeds, reports two events, and stop refuses twice (as
//             while the monitor is still starting) before it agrees
const path = require('node:path');

const mode = process.env.FAKE_PLUGWATCH;
let stopRefusals = 2;
let alive = null;
const fake = {
  start(callback) {
    if (mode === 'throws') throw new Error('the monitor has no device events to listen to');
    if (mode === 'refuses') return false;
    alive = setInterval(() => {}, 1 << 30);
    setTimeout(callback, 10);
    setTimeout(callback, 20);
    return true;
  },
  stop() {
    if (stopRefusals > 0) {
      stopRefusals -= 1;
      process.stderr.write('fake: stop refused\n');
      return false;
    }
    process.stderr.write('fake: stopped\n');
    clearInterval(alive);
    return true;
  },
};

const modulePath = require.resolve(path.join(__dirname, '..', '..', 'lib', 'plugwatch'));
require.cache[modulePath] = { id: modulePath, filename: modulePath, loaded: true, exports: fake };
