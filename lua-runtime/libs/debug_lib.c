/*
 * The debug library of the reference runtime: Lua 5.1's, compiled here so
 * that its C functions stay private to this file. While the session is
 * confined only traceback and getinfo work: sandbox.c's table refuses the
 * others, which reach hidden values, and leaves them out of the table of a
 * state opened in a confined session; in a state opened before the root they
 * stay, and refuse when called.
 */
#define LUA_LIB
#include "lua.h"
#include "lauxlib.h"
#include "lualib.h"

#include "sandbox.h"

/* Lua's own ldblib.c, its opener renamed and kept to this file. */
#undef LUALIB_API
#define LUALIB_API static
#define luaopen_debug stock_luaopen_debug
#include "ldblib.c"
#undef luaopen_debug
#undef LUALIB_API
#define LUALIB_API LUA_API

LUALIB_API int luaopen_debug(lua_State *L) {
  stock_luaopen_debug(L);
  sandbox_apply(L, LUA_DBLIBNAME);
  return 1;
}
