/*
 * The `system` table. The session may change on another thread at any moment
 * and a push to Lua may run a __gc handler that changes it on this one, so each
 * function copies what it shows into memory of the Lua state (a userdata, which
 * nothing leaks when a push raises) while holding the session's lock, and only
 * then pushes.
 */
#define LUA_LIB
#include "lua.h"
#include "lauxlib.h"

#include "session.h"
#include "system_lib.h"

/* system.mounts(): an array of {image = ..., point = ...}, oldest mount first. */
static int system_mounts(lua_State *L) {
  size_t capacity = 0;
  size_t needed;
  size_t count = 0;
  size_t i;
  void *copy = NULL;
  /* A mount made between sizing and copying needs a larger buffer: try again. */
  while ((needed = session_copy_mounts(copy, capacity, &count)) > capacity) {
    if (copy != NULL) lua_pop(L, 1);
    capacity = needed;
    copy = lua_newuserdata(L, capacity);
  }
  lua_createtable(L, (int)count, 0);
  for (i = 0; i < count; i++) {
    char **pairs = (char **)copy;
    lua_createtable(L, 0, 2);
    lua_pushstring(L, pairs[2 * i]);
    lua_setfield(L, -2, "image");
    lua_pushstring(L, pairs[2 * i + 1]);
    lua_setfield(L, -2, "point");
    lua_rawseti(L, -2, (int)i + 1);
  }
  return 1;
}

/* system.vroot(): the virtual root as the host gave it, or nil while none is set. */
static int system_vroot(lua_State *L) {
  size_t capacity = 0;
  size_t needed;
  char *copy = NULL;
  while ((needed = session_copy_vroot(copy, capacity)) > capacity) {
    if (copy != NULL) lua_pop(L, 1);
    capacity = needed;
    copy = (char *)lua_newuserdata(L, capacity);
  }
  if (needed == 0) lua_pushnil(L);
  else lua_pushstring(L, copy);
  return 1;
}

/* system.score(): the score, 0 after resetScore. */
static int system_score(lua_State *L) {
  lua_pushnumber(L, session_score());
  return 1;
}

/* system.addscore(amount): adds a number to the score and returns the new score. */
static int system_addscore(lua_State *L) {
  lua_pushnumber(L, session_add_score(luaL_checknumber(L, 1)));
  return 1;
}

/* system.shutdown(): ends the session; the host runs it before closing a state.
 * A confined session stays confined. */
static int system_shutdown(lua_State *L) {
  (void)L;
  session_end();
  return 0;
}

static const luaL_Reg system_functions[] = {
  {"mounts", system_mounts},     {"vroot", system_vroot},       {"score", system_score},
  {"addscore", system_addscore}, {"shutdown", system_shutdown}, {NULL, NULL},
};

int system_lib_open(lua_State *L) {
  luaL_register(L, "system", system_functions);
  return 1;
}
