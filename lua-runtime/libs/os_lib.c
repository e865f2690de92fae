/*
 * The os library of the reference runtime: Lua 5.1's, compiled here so that
 * its C functions stay private to this file. os.remove and os.rename go
 * through the virtual file system; what the sandbox refuses (os.exit always,
 * os.execute, os.tmpname and os.setlocale with a locale while the session is
 * confined) is in sandbox.c's table, whose guards the opener puts in place.
 */
#define LUA_LIB
#define loslib_c /* luaconf.h gives the temporary-name settings to this file only */
#include "lua.h"
#include "lauxlib.h"
#include "lualib.h"

#include "libs.h"
#include "sandbox.h"
#include "vfs.h"

/* Lua's own loslib.c, its opener renamed and kept to this file. */
#undef LUALIB_API
#define LUALIB_API static
#define luaopen_os stock_luaopen_os
#include "loslib.c"
#undef luaopen_os
#undef LUALIB_API
#define LUALIB_API LUA_API

static int vfs_os_remove(lua_State *L) {
  const char *filename = luaL_checkstring(L, 1);
  int code = vfs_remove(filename);
  if (code != 0) return libs_push_failure(L, code, filename);
  lua_pushboolean(L, 1);
  return 1;
}

static int vfs_os_rename(lua_State *L) {
  const char *fromname = luaL_checkstring(L, 1);
  const char *toname = luaL_checkstring(L, 2);
  int code = vfs_rename(fromname, toname);
  if (code != 0) return libs_push_failure(L, code, fromname);
  lua_pushboolean(L, 1);
  return 1;
}

static const luaL_Reg replaced[] = {
  {"remove", vfs_os_remove},
  {"rename", vfs_os_rename},
  {NULL, NULL},
};

LUALIB_API int luaopen_os(lua_State *L) {
  stock_luaopen_os(L);
  luaL_register(L, NULL, replaced);
  sandbox_apply(L, LUA_OSLIBNAME);
  return 1;
}
