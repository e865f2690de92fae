'use strict';
// The fuzzing leg: hostile scripts generated from the classes of attack on the
// host through the Lua core and its libraries (see fuzz/hostile.js). Each must end within its time limit plus a margin, and
// leave the host alive and the object usable. See fuzz/campaign.js for the
// counts and the replay of a saved case.
const test = require('node:test');
const { runCampaign, describeGenerated } = require('./fuzz/campaign');
const kinds = require('./fuzz/kinds');

test('generated hostile scripts end within their time limit and leave the object usable', async (t) => {
  await runCampaign(t, {
    kind: 'hostile',
    counts: { sanitized: 300, other: 60 },
    batchSize: 50,
    describe: describeGenerated(kinds.hostile.generate),
  });
});
