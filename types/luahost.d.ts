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
   * What `set`, `call`, `callAll` and function handles take: converted to Lua
   * exactly (`undefined`/`null` nil; numbers as they are, -0, NaN and ±Infinity
   * included; a bigint when a Lua number holds it exactly; a string as its
   * UTF-8 bytes; an ArrayBuffer or any view as its bytes; an array as a table
   * with the items at 1..n; a plain object or a Map as a table; a function as
   * a Lua function that calls it; a handle as its Lua function). Anything else
   * (symbols, class instances, Dates, Promises) throws a TypeError naming
   * where it is; deeper than 200 levels throws a RangeError.
   */
  type ToLuaValue =
    | undefined
    | null
    | boolean
    | number
    | bigint
    | string
    | ArrayBuffer
    | ArrayBufferView
    | readonly ToLuaValue[]
    | { readonly [key: string]: ToLuaValue }
    | ReadonlyMap<ToLuaValue, ToLuaValue>
    | ((...args: ExactLuaValue[]) => ToLuaValue | void);

  /**
   * What `get`, `run`, `call` and `callAll` give back, and what a JavaScript
   * function called from Lua receives: nil is `undefined`; booleans and
   * numbers as they are; a string is text when its bytes are valid UTF-8, else
   * a Uint8Array of them; a table whose keys are exactly 1..n is an array, any
   * other a plain object; a function is a handle; userdata and coroutines are
   * `undefined`. Shared tables stay shared and cycles stay cycles.
   */
  type ExactLuaValue = undefined | boolean | number | string | Uint8Array | ExactLuaArray | ExactLuaTable | LuaFunctionHandle;

  interface ExactLuaArray extends Array<ExactLuaValue> {}

  interface ExactLuaTable {
    [key: string]: ExactLuaValue;
  }

  /**
   * A Lua function, callable from JavaScript: `h(1, 2)` is `o.call(h, 1, 2)`.
   * After `close` or `free` of its object, calling it throws "Lua state is closed".
   */
  interface LuaFunctionHandle {
    (...args: ToLuaValue[]): ExactLuaValue;
  }

  /**
   * What `run`, `call`, `callAll`, `get` and `set` throw for a Lua error (a
   * time or memory limit included): `message` is Lua's message.
   */
  interface LuaError extends Error {
    /** The Lua traceback at the error, where there was one (not for a chunk that does not compile). */
    luaTraceback: string | undefined;
    /** The error value, when it was not a string. */
    luaValue?: ExactLuaValue;
    /** The JavaScript exception that became the Lua error, when one did. */
    cause?: unknown;
  }

  interface LuaErrorConstructor {
    new (message: string, details?: { luaTraceback?: string; luaValue?: ExactLuaValue; cause?: unknown }): LuaError;
    readonly prototype: LuaError;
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
    /** Sets the global `name` to `value` converted to Lua. */
    set(name: string, value: ToLuaValue): void;
    /** The global `name`, converted exactly. */
    get(name: string): ExactLuaValue;
    /**
     * Runs a chunk (a string's UTF-8 bytes, or the bytes of an ArrayBuffer or
     * view) and returns its first result; `name` is the chunk name of messages
     * (default "=(run)"). Throws a LuaError on failure.
     */
    run(code: string | ArrayBuffer | ArrayBufferView, options?: { name?: string }): ExactLuaValue;
    /** Calls a global's function or a handle and returns its first result. */
    call(fn: string | LuaFunctionHandle, ...args: ToLuaValue[]): ExactLuaValue;
    /** Calls a global's function or a handle and returns all its results. */
    callAll(fn: string | LuaFunctionHandle, ...args: ToLuaValue[]): ExactLuaValue[];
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
  }

  /** The single payload argument of every message on the three output channels. */
  type OutputPayload = string[];

  type OutputChannel = 'asynchronous-luastdout' | 'asynchronous-luastderr' | 'asynchronous-luastdwarn';
}

declare const luahost: {
  /** Loads the Lua runtime library at `runtimePath` and binds its 26 exports. */
  'new'(runtimePath: string): luahost.LuaObject;
  /** The class of the errors of set, get, run, call and callAll. */
  LuaError: luahost.LuaErrorConstructor;
};

export = luahost;
