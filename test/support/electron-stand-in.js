'use strict';
// The parts of Electron that the example application and the README's
// snippets use; ipcRenderer.send reaches the ipcMain listeners as Electron's
// IPC would, with an event first. `page` collects what a preload script
// exposes through contextBridge.
const { EventEmitter } = require('node:events');

function electronStandIn() {
  const ipcMain = new EventEmitter();
  const page = {};
  const windows = [];
  const appEvents = new EventEmitter();
  return {
    page,
    windows,
    appEvents,
    electron: {
      ipcMain,
      ipcRenderer: { send: (channel, ...args) => ipcMain.emit(channel, { sender: 'page' }, ...args) },
      contextBridge: { exposeInMainWorld: (name, api) => { page[name] = api; } },
      app: {
        whenReady: () => Promise.resolve(),
        on: (name, listener) => appEvents.on(name, listener),
        quit: () => appEvents.emit('quit'),
      },
      BrowserWindow: class {
        constructor(options) {
          this.options = options;
          windows.push(this);
        }

        loadFile(file) {
          this.file = file;
        }
      },
    },
  };
}

module.exports = { electronStandIn };
