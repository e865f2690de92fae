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
  {"", libs_open_loaders}, /* load, loadstring, loadfile, dofile and print over the virtual file system */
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
  {NULL, NULL},
};

#ifdef FIXTURE_USE_AFTER_FREE
/* A fault planted for the sanitizer leg: the kind of bug in Lua's core that
 * only shows when the state's allocator lets the sanitizer see its blocks. */
static int use_after_free(lua_State *L) {
  void *data;
  lua_Alloc allocate = lua_getallocf(L, &data);
  volatile char *block = (volatile char *)allocate(data, NULL, 0, 48);
  if (block == NULL) return 0;
  block[0] = 'x';
  allocate(data, (void *)block, 48, 0);
  lua_pushinteger(L, block[0]);
  return 1;
}
#endif

LUALIB_API void luaL_openlibs(lua_State *L) {
  const luaL_Reg *lib;
  for (lib = libraries; lib->func != NULL; lib++) {
    lua_pushcfunction(L, lib->func);
    lua_pushstring(L, lib->name);
    lua_call(L, 1, 0);
  }
#ifdef FIXTURE_USE_AFTER_FREE
  lua_register(L, "use_after_free", use_after_free);
#endif
}
