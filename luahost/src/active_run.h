// The script run in progress, published by dostring for the Lua-callable
// bridges, which receive nothing but the lua_State. Written only by the thread
// that holds the script lock.
#ifndef LUAHOST_ACTIVE_RUN_H_
#define LUAHOST_ACTIVE_RUN_H_

#include <node_api.h>

namespace luahost {

class LuaObject;

extern LuaObject* g_activeObject;
extern napi_env g_activeEnv;

}  // namespace luahost

#endif  // LUAHOST_ACTIVE_RUN_H_
