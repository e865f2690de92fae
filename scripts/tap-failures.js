'use strict';
// The failed tests of a test runner's TAP output, one a line, each named by
// its file (relative to the checkout) and the names of the tests it is nested
// in: `luahost/test/limits.test.js › the time limit › nested runs`. Only the
// tests that failed themselves are named, not the ones that failed because a
// subtest did. A file that failed to run at all is named by itself.
//   node scripts/tap-failures.js ROOT FILE.tap
const fs = require('node:fs');

// TAP escapes # and \ in names.
const unescape = (name) => name.replace(/\\([#\\])/g, '$1');

// A path as the runner reported it (Linux, or Windows under Wine as Z:\...),
// relative to the checkout when it lies inside it.
function relativeFile(location, root) {
  const file = location.replace(/:\d+:\d+$/, '').replace(/^[zZ]:/, '').replace(/\\\\?/g, '/');
  return file.startsWith(`${root}/`) ? file.slice(root.length + 1) : file;
}

function tapFailures(text, root) {
  const lines = text.split(/\r?\n/);
  const open = [];
  const failures = [];
  for (let i = 0; i < lines.length; i++) {
    const subtest = /^((?: {4})*)# Subtest: (.*)$/.exec(lines[i]);
    if (subtest) {
      open.length = subtest[1].length / 4;
      open.push(unescape(subtest[2]));
      continue;
    }
    const result = /^((?: {4})*)not ok \d+ - (.*?)(?: # (?:SKIP|TODO)\b.*)?$/.exec(lines[i]);
    if (!result) continue;
    const level = result[1].length / 4;
    // The YAML block that follows says where the test is and why it failed.
    let location = '';
    let failureType = '';
    for (let j = i + 1; j < lines.length && lines[j].startsWith(`${result[1]}  `); j++) {
      const field = /^\s+(location|failureType): '?(.*?)'?$/.exec(lines[j]);
      if (field && field[1] === 'location' && !location) location = field[2];
      if (field && field[1] === 'failureType' && !failureType) failureType = field[2];
    }
    if (failureType === 'subtestsFailed') continue;
    const names = [...open.slice(0, level), unescape(result[2])];
    const file = location ? relativeFile(location, root) : '';
    // A file that failed as a whole is reported under its own path.
    if (file && relativeFile(names[0], root) === file) names.shift();
    failures.push([file, ...names].filter(Boolean).join(' › '));
  }
  return failures;
}

if (require.main === module) {
  const [root, file] = process.argv.slice(2);
  for (const failure of tapFailures(fs.readFileSync(file, 'utf8'), root)) console.log(failure);
}

module.exports = { tapFailures };
