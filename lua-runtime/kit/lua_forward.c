/*
 * For a Lua 5.1 that exists only as a shared library (a system liblua5.1.so):
 * the Lua API functions that luahost binds (the 21 it needs and the ones it
 * uses where a library has them; exports.txt lists them all), defined here so that the
 * runtime library exports them itself, each passing the call on to the same
 * function of the Lua library that this one is linked against (found with
 * RTLD_NEXT: the next definition after this library's). luahost reads a
 * library's own export table, and an ELF library cannot re-export what a
 * dependency defines.
 */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>

#include "lua.h"
#include "lauxlib.h"
#include "lualib.h"

/* X(name, (parameters), (arguments)) for each function without a result... */
#define WITHOUT_RESULT(X)                                                                    \
  X(lua_call, (lua_State * L, int nargs, int nresults), (L, nargs, nresults))                \
  X(lua_close, (lua_State * L), (L))                                                         \
  X(lua_getfield, (lua_State * L, int idx, const char *k), (L, idx, k))                      \
  X(lua_pushinteger, (lua_State * L, lua_Integer n), (L, n))                                 \
  X(lua_pushnil, (lua_State * L), (L))                                                       \
  X(lua_pushstring, (lua_State * L, const char *s), (L, s))                                  \
  X(lua_pushvalue, (lua_State * L, int idx), (L, idx))                                       \
  X(lua_remove, (lua_State * L, int idx), (L, idx))                                          \
  X(lua_settop, (lua_State * L, int idx), (L, idx))                                          \
  X(luaL_openlibs, (lua_State * L), (L))                                                     \
  X(luaL_register, (lua_State * L, const char *libname, const luaL_Reg *l), (L, libname, l)) \
  X(lua_pushlstring, (lua_State * L, const char *s, size_t len), (L, s, len))                \
  X(lua_setallocf, (lua_State * L, lua_Alloc f, void *ud), (L, f, ud))                       \
  X(lua_pushnumber, (lua_State * L, lua_Number n), (L, n))                                   \
  X(lua_pushboolean, (lua_State * L, int b), (L, b))                                         \
  X(lua_createtable, (lua_State * L, int narr, int nrec), (L, narr, nrec))                   \
  X(lua_rawset, (lua_State * L, int idx), (L, idx))                                          \
  X(lua_rawseti, (lua_State * L, int idx, int n), (L, idx, n))                               \
  X(lua_rawgeti, (lua_State * L, int idx, int n), (L, idx, n))                               \
  X(lua_gettable, (lua_State * L, int idx), (L, idx))                                        \
  X(lua_settable, (lua_State * L, int idx), (L, idx))                                        \
  X(lua_setfield, (lua_State * L, int idx, const char *k), (L, idx, k))                      \
  X(lua_pushcclosure, (lua_State * L, lua_CFunction fn, int n), (L, fn, n))                  \
  X(luaL_unref, (lua_State * L, int t, int ref), (L, t, ref))

/* ...and X(type, name, (parameters), (arguments)) for each with one. */
#define WITH_RESULT(X)                                                                                    \
  X(int, lua_gettop, (lua_State * L), (L))                                                                \
  X(int, lua_next, (lua_State * L, int idx), (L, idx))                                                    \
  X(int, lua_pcall, (lua_State * L, int nargs, int nresults, int errfunc), (L, nargs, nresults, errfunc)) \
  X(int, lua_toboolean, (lua_State * L, int idx), (L, idx))                                               \
  X(const char *, lua_tolstring, (lua_State * L, int idx, size_t *len), (L, idx, len))                    \
  X(lua_Number, lua_tonumber, (lua_State * L, int idx), (L, idx))                                         \
  X(int, lua_type, (lua_State * L, int idx), (L, idx))                                                    \
  X(int, luaL_loadstring, (lua_State * L, const char *s), (L, s))                                         \
  X(lua_State *, luaL_newstate, (void), ())                                                               \
  X(const void *, lua_topointer, (lua_State * L, int idx), (L, idx))                                      \
  X(int, lua_checkstack, (lua_State * L, int sz), (L, sz))                                                \
  X(int, lua_sethook, (lua_State * L, lua_Hook func, int mask, int count), (L, func, mask, count))        \
  X(lua_Alloc, lua_getallocf, (lua_State * L, void **ud), (L, ud))                                        \
  X(int, lua_gc, (lua_State * L, int what, int data), (L, what, data))                                    \
  X(lua_Hook, lua_gethook, (lua_State * L), (L))                                                          \
  X(lua_State *, lua_tothread, (lua_State * L, int idx), (L, idx))                                        \
  X(lua_CFunction, lua_tocfunction, (lua_State * L, int idx), (L, idx))                                   \
  X(void *, lua_touserdata, (lua_State * L, int idx), (L, idx))                                           \
  X(void *, lua_newuserdata, (lua_State * L, size_t size), (L, size))                                     \
  X(int, lua_setmetatable, (lua_State * L, int idx), (L, idx))                                            \
  X(size_t, lua_objlen, (lua_State * L, int idx), (L, idx))                                               \
  X(int, luaL_ref, (lua_State * L, int t), (L, t))                                                        \
  X(int, luaL_loadbuffer, (lua_State * L, const char *buff, size_t sz, const char *name), (L, buff, sz, name))

/* What luaL_error is made of: a variadic function cannot pass its arguments on. */
#define ERROR_PARTS(X)                                                                              \
  X(void, luaL_where, (lua_State * L, int level), (L, level))                                       \
  X(const char *, lua_pushvfstring, (lua_State * L, const char *fmt, va_list argp), (L, fmt, argp)) \
  X(void, lua_concat, (lua_State * L, int n), (L, n))                                               \
  X(int, lua_error, (lua_State * L), (L))

#define DECLARE_VOID(name, parameters, arguments) static void(*next_##name) parameters;
#define DECLARE(type, name, parameters, arguments) static type(*next_##name) parameters;
WITHOUT_RESULT(DECLARE_VOID)
WITH_RESULT(DECLARE)
ERROR_PARTS(DECLARE)

/* The Lua library's definition of `name`; a Lua without it cannot serve. */
static void *next_definition(const char *name) {
  void *address = dlsym(RTLD_NEXT, name);
  if (address == NULL) {
    fprintf(stderr, "luahost kit: the Lua library defines no %s\n", name);
    abort();
  }
  return address;
}

/* Found once, when the library is loaded: before any host can call in, from
 * whichever thread. */
#define RESOLVE_VOID(name, parameters, arguments) *(void **)&next_##name = next_definition(#name);
#define RESOLVE(type, name, parameters, arguments) RESOLVE_VOID(name, parameters, arguments)
__attribute__((constructor)) static void resolve_lua_library(void) {
  WITHOUT_RESULT(RESOLVE_VOID)
  WITH_RESULT(RESOLVE)
  ERROR_PARTS(RESOLVE)
}

#define DEFINE_VOID(name, parameters, arguments) \
  void name parameters {                         \
    next_##name arguments;                       \
  }
#define DEFINE(type, name, parameters, arguments) \
  type name parameters {                          \
    return next_##name arguments;                 \
  }
WITHOUT_RESULT(DEFINE_VOID)
WITH_RESULT(DEFINE)

/* lua_error is one of luaL_error's parts, and exported as well. */
int lua_error(lua_State *L) {
  return next_lua_error(L);
}

/* Lua 5.1's own luaL_error. */
int luaL_error(lua_State *L, const char *fmt, ...) {
  va_list arguments;
  next_luaL_where(L, 1);
  va_start(arguments, fmt);
  next_lua_pushvfstring(L, fmt, arguments);
  va_end(arguments);
  next_lua_concat(L, 2);
  return next_lua_error(L);
}
