// Types of require('luahost').

declare namespace luahost {
  /**
   * What `dostring` gives back for a Lua value. Numbers arrive truncated toward
   * zero to 32-bit integers; every Lua string that is a value (at any depth)
   * arrives as an ArrayBuffer holding its bytes; tables arrive as plain objects
   * whose property names are their keys (never arrays); nil, functions,
   * userdata and coroutines arrive as `undefined`.
   */
  type LuaValue = number | boolean | ArrayBuffer | LuaTable | undefined;

  interface LuaTable {
    [key: string]: LuaValue;
  }

  /**
   * A loaded Lua runtime library and, after the first `dostring`, a Lua state
   * that lives across calls. Failures throw a plain `Error` whose message is
   * "Invalid argument", "No such file or directory" or "No such device".
   */
  interface LuaObject {
    /** Shuts the Lua state down (running `system.shutdown()`); the next `dostring` starts a fresh one. */
    close(): void;
    /** Asks the runtime library to mount a read-only file system image. */
    mount(image: string, mountPoint: string): void;
    /** Asks the runtime library to unmount what `mount` mounted there. */
    umount(mountPoint: string): void;
    /** Sets the runtime library's virtual root folder. */
    vroot(dir: string): void;
    /** Resets the runtime library's score. */
    reset(): void;
    /**
     * Runs Lua source text and returns the topmost value that the chunk
     * returns; `undefined` when it returns nothing or fails (the error is sent
     * on "asynchronous-luastderr").
     */
    dostring(code: string): LuaValue;
    /** Closes the Lua state and releases the runtime library; the object is unusable afterwards. */
    free(): void;
    /**
     * The longest that a `dostring` of this object may run, in milliseconds;
     * nested runs count toward the outermost. A run past it fails as a script
     * error does (`undefined`, and the message on "asynchronous-luastderr").
     * `undefined` for none; any other value than a positive number makes the
     * next `dostring` throw "Invalid argument" before anything runs.
     */
    timeLimit: number | undefined;
    /**
     * The most memory, in bytes, that this object's Lua state may hold while
     * a `dostring` runs: an allocation past it fails with Lua's own "not
     * enough memory". `undefined` for none; other values as for `timeLimit`.
     */
    memoryLimit: number | undefined;
    /**
     * `true` lets this object's scripts call `_luajs` in a sandboxed session,
     * where it is refused otherwise. Warning: JavaScript runs with the host's
     * full powers, so the sandbox no longer holds for this object's scripts.
     */
    allowJavaScript?: boolean;
  }

  /** The single payload argument of every message on the three output channels. */
  type OutputPayload = string[];

  type OutputChannel = 'asynchronous-luastdout' | 'asynchronous-luastderr' | 'asynchronous-luastdwarn';
}

declare const luahost: {
  /** Loads the Lua runtime library at `runtimePath` and binds its 26 exports. */
  'new'(runtimePath: string): luahost.LuaObject;
};

export = luahost;
