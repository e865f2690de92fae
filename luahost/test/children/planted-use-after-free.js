'use strict';
// Runs the fixture runtime's planted use after free inside Lua's heap; the
// sanitizer leg's AddressSanitizer reports it on stderr and ends the process.
//   node planted-use-after-free.js
const paths = require('../../../test/support/paths');

const luahost = require(paths.luahostPath);
const object = luahost.new(paths.fixturePath('use-after-free'));
object.dostring('use_after_free()');
object.free();
process.stdout.write('not reported\n');
