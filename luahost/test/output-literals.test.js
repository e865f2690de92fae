'use strict';
// What arrives when a script's string.format gives texts other than "%q"'s
// own: the string JavaScript reads from a double-quoted literal, and any other
// text as it is.
const test = require('node:test');
const assert = require('node:assert/strict');
const paths = require('../../test/support/paths');
const { installIpcRecorder } = require('../../test/support/ipc');

const luahost = require(paths.luahostPath);
const ipc = installIpcRecorder();

test('a replaced string.format: literals decode as JavaScript reads them, other texts pass as they are', (t) => {
  const object = luahost.new(paths.runtimePath);
  t.after(() => object.free());
  const cases = [
    ['"a\\tb\\bc\\fd\\ve"', 'a\tb\bc\fd\ve'],
    ['"\\x41\\u00e9\\u20ac"', 'A\u00e9\u20ac'],
    ['"\\101\\0\\08\\400\\8"', 'A\0\x008 08'],
    ['"\\\'\\q\\\\"', "'q\\"],
    ['"con\\\r\ntinued"', 'continued'],
    ['plain text', 'plain text'],
    ['"unterminated', '"unterminated'],
    ['"a"b"', '"a"b"'],
    ['"raw\nline feed"', '"raw\nline feed"'],
    ['"ends in \\"', '"ends in \\"'],
    ['"\\xZZ"', '"\\xZZ"'],
    ['"\\ud800"', '"\\ud800"'],
    ['', ''],
  ];
  object.dostring('quoted = {}; local format = string.format; ' +
    'string.format = function(f, v) return quoted[v] or format(f, v) end');
  for (const [literal, expected] of cases) {
    ipc.clear();
    object.dostring(`quoted.x = ${JSON.stringify(literal).replace(/\\u00e9/g, 'é')}; _luastdout("x")`);
    assert.deepEqual(ipc.on('asynchronous-luastdout'), [[expected]], JSON.stringify(literal));
  }
});
