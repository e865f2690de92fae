/*
 * The package library of the reference runtime: Lua 5.1's, compiled here so
 * that its C functions stay private to this file. require's Lua searcher
 * looks for files through the virtual file system. While the session is
 * confined (checked at each call) no native code loads: package.loadlib
 * refuses (sandbox.c's table says so, and the opener puts its guard in
 * place), and the C searchers find nothing, without looking, so that require
 * of a missing module fails with stock's message, listing what was tried. The
 * stock functions they replace are never handed to Lua.
 */
#define LUA_LIB
#include "lua.h"
#include "lauxlib.h"
#include "lualib.h"

#include "libs.h"
#include "sandbox.h"
#include "vfs.h"

/* Lua's own loadlib.c, its opener renamed and kept to this file. It turns
 * dlsym's object pointer into a function pointer, as POSIX allows and ISO C
 * does not: the one warning of our set that stock code raises here. */
#undef LUALIB_API
#define LUALIB_API static
#define luaopen_package stock_luaopen_package
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wpedantic"
#include "loadlib.c"
#pragma GCC diagnostic pop
#undef luaopen_package
#undef LUALIB_API
#define LUALIB_API LUA_API

static int vfs_readable(const char *filename) {
  vfs_file file;
  if (vfs_open(filename, "r", &file) != 0) return 0;
  if (file.host != NULL) fclose(file.host);
  else vfs_release(&file);
  return 1;
}

/* Stock's findfile for package.path, with each candidate tried through the
 * virtual file system. */
static const char *vfs_findfile(lua_State *L, const char *name) {
  const char *path;
  name = luaL_gsub(L, name, ".", LUA_DIRSEP);
  lua_getfield(L, LUA_ENVIRONINDEX, "path");
  path = lua_tostring(L, -1);
  if (path == NULL) luaL_error(L, LUA_QL("package.%s") " must be a string", "path");
  lua_pushliteral(L, ""); /* error accumulator */
  while ((path = pushnexttemplate(L, path)) != NULL) {
    const char *filename = luaL_gsub(L, lua_tostring(L, -1), LUA_PATH_MARK, name);
    lua_remove(L, -2); /* remove path template */
    if (vfs_readable(filename)) return filename;
    lua_pushfstring(L, "\n\tno file " LUA_QS, filename);
    lua_remove(L, -2); /* remove file name */
    lua_concat(L, 2);  /* add entry to possible error message */
  }
  return NULL; /* not found */
}

static int vfs_loader_Lua(lua_State *L) {
  const char *name = luaL_checkstring(L, 1);
  const char *filename = vfs_findfile(L, name);
  if (filename == NULL) return 1; /* library not found in this path */
  if (libs_loadfile(L, filename) != 0) loaderror(L, filename);
  return 1;
}

/* Nothing found, nothing to list: the search never starts. */
static int finds_nothing(lua_State *L) {
  luaL_checkstring(L, 1);
  return 0;
}

static int guarded_loader_C(lua_State *L) {
  if (vfs_confined()) return finds_nothing(L);
  return loader_C(L);
}

static int guarded_loader_Croot(lua_State *L) {
  if (vfs_confined()) return finds_nothing(L);
  return loader_Croot(L);
}

LUALIB_API int luaopen_package(lua_State *L) {
  /* Stock sets this function's environment to the package table, which the
   * guard and the searchers pushed below inherit, as its own do. */
  stock_luaopen_package(L);
  sandbox_apply(L, LUA_LOADLIBNAME);
  lua_getfield(L, -1, "loaders");
  lua_pushcfunction(L, vfs_loader_Lua);
  lua_rawseti(L, -2, 2);
  lua_pushcfunction(L, guarded_loader_C);
  lua_rawseti(L, -2, 3);
  lua_pushcfunction(L, guarded_loader_Croot);
  lua_rawseti(L, -2, 4);
  lua_pop(L, 1);
  return 1;
}
