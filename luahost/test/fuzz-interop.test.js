'use strict';
// The fuzzing leg: random JavaScript values (shared and cyclic, Maps, bytes in
// every view, texts with lone surrogates, bigints, deep chains, values without
// a Lua counterpart) handed to Lua and back by the exact conversions, checked
// against the documented rules. See fuzz/campaign.js for the counts and the
// replay of a saved case.
const test = require('node:test');
const { runCampaign, describeGenerated } = require('./fuzz/campaign');
const kinds = require('./fuzz/kinds');

test('generated JavaScript values go into Lua and back by the documented rules', async (t) => {
  await runCampaign(t, {
    kind: 'interop',
    counts: { sanitized: 4000, other: 300 },
    batchSize: 250,
    describe: describeGenerated(kinds.interop.generate),
  });
});
