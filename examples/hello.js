'use strict';
// Builds a LuaObject from the reference runtime that the build produced.
const paths = require('../test/support/paths');
const luahost = require(paths.luahostPath);

const lua = luahost.new(paths.runtimePath);
console.log(`loaded ${paths.runtimePath} into a ${lua.constructor.name}`);
lua.free();
