'use strict';
// A stand-in for Electron's renderer IPC. luahost's output text runs in the
// global scope and calls require('electron').ipcRenderer.send(channel, args);
// installIpcRecorder() provides that global `require` and records every send.

function installIpcRecorder() {
  const messages = [];
  const ipcRenderer = {
    send(channel, ...payload) {
      messages.push({ channel, payload });
    },
  };
  const previous = globalThis.require;
  globalThis.require = (name) => {
    if (name === 'electron') return { ipcRenderer };
    return require(name);
  };
  return {
    messages,
    // The single payload argument of each message on one channel.
    on(channel) {
      return messages.filter((m) => m.channel === channel).map((m) => m.payload[0]);
    },
    clear() {
      messages.length = 0;
    },
    uninstall() {
      if (previous === undefined) delete globalThis.require;
      else globalThis.require = previous;
    },
  };
}

module.exports = { installIpcRecorder };
