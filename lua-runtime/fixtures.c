/*
 * Behaviour that only the test fixtures built from these sources have.
 * FIXTURE_NULL_NEWSTATE: luaL_newstate fails, as it does when no memory is left.
 */
#define LUA_LIB
#include "lua.h"
#include "lauxlib.h"

#ifdef FIXTURE_NULL_NEWSTATE
#undef luaL_newstate
LUALIB_API lua_State *luaL_newstate(void) {
  return NULL;
}
#endif

/* ISO C forbids an empty translation unit. */
typedef int fixtures_translation_unit_is_not_empty;
