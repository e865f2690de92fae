/*
 * What the runtime refuses to scripts by name: one table (sandbox.c) of the
 * library functions that a call may not reach, in every session or while it
 * is confined, and the guard that every library's opener puts in their place.
 * What is not a refusal of a named function stays with its library: the
 * loaders' check for precompiled chunks (loaders.c), the confined standard
 * streams (io_lib.c) and the C searchers that find nothing under a root
 * (package_lib.c).
 */
#ifndef LUA_RUNTIME_SANDBOX_H
#define LUA_RUNTIME_SANDBOX_H

#include "lua.h"

#include "runtime_export.h"

/*
 * Guards the library table on top of the stack, which an opener has just
 * filled, under the library's name as luaL_register takes it (LUA_OSLIBNAME
 * and so on): each function the table names is replaced by its guard, which
 * raises the refusal or else calls the function it replaced. A function that
 * a state opened in a confined session should not see at all is removed
 * instead. Leaves the stack as it was.
 */
RUNTIME_INTERNAL void sandbox_apply(lua_State *L, const char *library);

#endif
