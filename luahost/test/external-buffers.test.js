'use strict';
// Hosts with V8's memory cage refuse external ArrayBuffers. A build of the
// module that meets that refusal on every call stands in for such a host.
const test = require('node:test');
const assert = require('node:assert/strict');
const path = require('node:path');
const paths = require('../../test/support/paths');

const refusing = require(path.join(paths.fixtureDir, 'luahost-refusing-external-buffers.node'));

test('where external ArrayBuffers are refused, strings arrive in host-allocated ones', (t) => {
  const object = refusing.new(paths.runtimePath);
  t.after(() => object.free());
  const bytes = (buffer) => {
    assert.ok(buffer instanceof ArrayBuffer);
    return Buffer.from(buffer).toString('latin1');
  };
  // The first string meets the refusal; the later ones go straight to the host.
  const cases = [
    ['return "abc"', (r) => bytes(r), 'abc'],
    ['return ""', (r) => bytes(r), ''],
    ['return "a\\0b\\255"', (r) => bytes(r), 'a\0b\xff'],
    ['return string.rep("x", 100000)', (r) => bytes(r).length, 100000],
    ['return {k = {"deep"}}', (r) => bytes(r.k[1]), 'deep'],
    ['return {["key"] = 1}', (r) => Object.keys(r).join(), 'key'],
  ];
  for (let round = 0; round < 2; round++) {
    for (const [source, read, expected] of cases) {
      assert.equal(read(object.dostring(source)), expected, source);
    }
  }
});
