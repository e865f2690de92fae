'use strict';
// require('luahost'): the script host module for this platform.
module.exports = require('./loader').loadAddon('luahost');
