/*
 * The os library of the reference runtime: Lua 5.1's, compiled here so that
 * its C functions stay private to this file. os.remove and os.rename go
 * through the virtual file system; os.execute and os.tmpname refuse while the
 * session is confined (checked at each call), and so does os.setlocale when
 * asked to change the locale, which belongs to the whole process: every other
 * state and the host itself would read and write numbers by it. os.exit always
 * refuses, since in an application it would end the host process and lose the
 * user's work.
 */
#define LUA_LIB
#define loslib_c  /* luaconf.h gives the temporary-name settings to this file only */
#include "lua.h"
#include "lauxlib.h"
#include "lualib.h"

#include "libs.h"
#include "vfs.h"

/* Lua's own loslib.c, its opener renamed and kept to this file. */
#undef LUALIB_API
#define LUALIB_API static
#define luaopen_os stock_luaopen_os
#include "loslib.c"
#undef luaopen_os
#undef LUALIB_API
#define LUALIB_API LUA_API

static int guarded_execute(lua_State *L) {
  if (vfs_confined()) return libs_refuse(L, "os.execute");
  return os_execute(L);
}

static int guarded_tmpname(lua_State *L) {
  if (vfs_confined()) return libs_refuse(L, "os.tmpname");
  return os_tmpname(L);
}

/* Querying stays: os.setlocale() and os.setlocale(nil, category). The
 * arguments are checked first, so that a wrong call fails as stock's does. */
static int guarded_setlocale(lua_State *L) {
  static const char *const catnames[] = {"all", "collate", "ctype", "monetary", "numeric", "time", NULL};
  if (vfs_confined() && !lua_isnoneornil(L, 1)) {
    luaL_checkstring(L, 1);
    luaL_checkoption(L, 2, "all", catnames);
    return libs_refuse(L, "os.setlocale with a locale");
  }
  return os_setlocale(L);
}

static int refused_exit(lua_State *L) {
  return luaL_error(L, "os.exit is not available: it would end the host application");
}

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
  {"execute", guarded_execute},
  {"exit", refused_exit},
  {"remove", vfs_os_remove},
  {"rename", vfs_os_rename},
  {"setlocale", guarded_setlocale},
  {"tmpname", guarded_tmpname},
  {NULL, NULL}
};

LUALIB_API int luaopen_os(lua_State *L) {
  stock_luaopen_os(L);
  luaL_register(L, NULL, replaced);
  return 1;
}
