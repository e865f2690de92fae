// Types of require('luahost/runtime'): the path of the reference Lua runtime library.
declare const runtimePath: string;

export = runtimePath;
