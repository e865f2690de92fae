'use strict';
// A LuaObject for one test: built from the reference runtime (or the library
// given), freed when the test ends, with the IPC record cleared first.
const paths = require('./paths');

const luahost = require(paths.luahostPath);

function luaObjectFor(t, library = paths.runtimePath, ipc = null) {
  const object = luahost.new(library);
  t.after(() => object.free());
  if (ipc) ipc.clear();
  return object;
}

module.exports = { luaObjectFor };
