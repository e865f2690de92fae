'use strict';
// The fenced code blocks of a Markdown file, with what their info strings say:
// the language first, then words that tell the tests what to do with the block
// (`norun`: shown, not meant to run as it stands; `tested-by=FILE`: run by that
// test file, with its placeholders filled in).
const fs = require('node:fs');

function codeBlocks(file) {
  const lines = fs.readFileSync(file, 'utf8').split('\n');
  const blocks = [];
  for (let i = 0; i < lines.length; i++) {
    const open = /^(\s*)```(.*)$/.exec(lines[i]);
    if (!open) continue;
    const [language = '', ...words] = open[2].trim().split(/\s+/).filter(Boolean);
    const indent = open[1].length;
    const body = [];
    let j = i + 1;
    for (; j < lines.length && !/^\s*```\s*$/.test(lines[j]); j++) body.push(lines[j].slice(indent));
    const tags = Object.fromEntries(words.map((word) => {
      const [key, value = true] = word.split('=');
      return [key, value];
    }));
    blocks.push({ language, tags, text: `${body.join('\n')}\n`, line: i + 1 });
    i = j;
  }
  return blocks;
}

module.exports = { codeBlocks };
