'use strict';
// require('luahost/runtime'): the path of the reference Lua runtime library
// built with the modules, ready for luahost.new().
const { findBinary, runtimeFile } = require('./loader');

module.exports = findBinary(runtimeFile);
