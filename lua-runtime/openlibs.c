/*
 * luaL_openlibs of the reference runtime: the standard Lua 5.1 libraries plus
 * the global table `system`, through which scripts reach the runtime itself.
 */
#define LUA_LIB
#include "lua.h"
#include "lualib.h"
#include "lauxlib.h"

#include "libs.h"
#include "system_lib.h"

static const luaL_Reg libraries[] = {
  {"", luaopen_base},
  {"", libs_open_loaders},  /* load, loadstring, loadfile, dofile and print over the virtual file system */
  {LUA_LOADLIBNAME, luaopen_package},
  {LUA_TABLIBNAME, luaopen_table},
  {LUA_IOLIBNAME, luaopen_io},
  {LUA_OSLIBNAME, luaopen_os},
  {LUA_STRLIBNAME, luaopen_string},
  {LUA_MATHLIBNAME, luaopen_math},
  {LUA_DBLIBNAME, luaopen_debug},
#ifndef RUNTIME_WITHOUT_SYSTEM_TABLE
  {"system", system_lib_open},
#endif
  {NULL, NULL}
};

LUALIB_API void luaL_openlibs(lua_State *L) {
  const luaL_Reg *lib;
  for (lib = libraries; lib->func != NULL; lib++) {
    lua_pushcfunction(L, lib->func);
    lua_pushstring(L, lib->name);
    lua_call(L, 1, 0);
  }
}
