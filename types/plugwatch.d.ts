// Types of require('luahost/plugwatch').

declare const plugwatch: {
  /**
   * Starts watching for USB printers: `callback` is called with no arguments
   * once per arrival or removal. Returns false when a run is already active.
   * Throws "Argument is required." or "Argument must be a function."
   */
  start(callback: () => void): boolean;
  /** Ends the run; false when no run was active. */
  stop(): boolean;
};

export = plugwatch;
