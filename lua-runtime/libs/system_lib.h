/* The global table `system`, through which scripts reach the runtime's session. */
#ifndef LUA_RUNTIME_SYSTEM_LIB_H
#define LUA_RUNTIME_SYSTEM_LIB_H

#include "lua.h"

#include "runtime_export.h"

/* A lua_CFunction that registers `system` and returns it. */
RUNTIME_INTERNAL int system_lib_open(lua_State *L);

#endif
