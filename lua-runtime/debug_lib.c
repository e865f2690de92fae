/*
 * The debug library of the reference runtime: Lua 5.1's, compiled here so
 * that its C functions stay private to this file. While the session is
 * confined only traceback and getinfo work: the others reach hidden values
 * (upvalues, locals, the registry, environments and the metatables of other
 * types) through which a script could find what the sandbox keeps from it. A
 * state opened in a confined session has no such functions in its table, as
 * libraries test for what they use (json encoders take debug.getmetatable when
 * it is there); in a state opened before the root they stay, and refuse when
 * called.
 */
#define LUA_LIB
#include "lua.h"
#include "lauxlib.h"
#include "lualib.h"

#include "libs.h"
#include "vfs.h"

/* Lua's own ldblib.c, its opener renamed and kept to this file. */
#undef LUALIB_API
#define LUALIB_API static
#define luaopen_debug stock_luaopen_debug
#include "ldblib.c"
#undef luaopen_debug
#undef LUALIB_API
#define LUALIB_API LUA_API

#define GUARDED(name)                                                      \
  static int guarded_##name(lua_State *L) {                                \
    if (vfs_confined()) return libs_refuse(L, "debug." #name);             \
    return db_##name(L);                                                   \
  }

GUARDED(debug)
GUARDED(getfenv)
GUARDED(gethook)
GUARDED(getlocal)
GUARDED(getregistry)
GUARDED(getmetatable)
GUARDED(getupvalue)
GUARDED(setfenv)
GUARDED(sethook)
GUARDED(setlocal)
GUARDED(setmetatable)
GUARDED(setupvalue)

static const luaL_Reg guarded[] = {
  {"debug", guarded_debug},
  {"getfenv", guarded_getfenv},
  {"gethook", guarded_gethook},
  {"getlocal", guarded_getlocal},
  {"getregistry", guarded_getregistry},
  {"getmetatable", guarded_getmetatable},
  {"getupvalue", guarded_getupvalue},
  {"setfenv", guarded_setfenv},
  {"sethook", guarded_sethook},
  {"setlocal", guarded_setlocal},
  {"setmetatable", guarded_setmetatable},
  {"setupvalue", guarded_setupvalue},
  {NULL, NULL}
};

static void remove_refused(lua_State *L) {
  const luaL_Reg *function;
  for (function = guarded; function->name != NULL; function++) {
    lua_pushnil(L);
    lua_setfield(L, -2, function->name);
  }
}

LUALIB_API int luaopen_debug(lua_State *L) {
  stock_luaopen_debug(L);
  luaL_register(L, NULL, guarded);
  if (vfs_confined()) remove_refused(L);
  return 1;
}
