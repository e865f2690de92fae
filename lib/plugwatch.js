'use strict';
// require('luahost/plugwatch'): the USB printer hot-plug module for this platform.
module.exports = require('./loader').loadAddon('plugwatch');
