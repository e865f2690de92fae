// JavaScript functions called from Lua: each is a C closure whose one upvalue
// is a block holding a reference to the function. Lua collecting the closure
// (or closing the state) runs the block's __gc, which deletes the reference.
#ifndef LUAHOST_JS_FUNCTION_H_
#define LUAHOST_JS_FUNCTION_H_

#include <node_api.h>

#include "runtime/lua_api.h"
#include "state/registry_keys.h"

namespace luahost {

class LuaObject;

// Pushes a Lua function that calls `function`; raises on a failed allocation,
// so only inside a protected call.
void PushJsFunction(lua_State* L, LuaObject& object, napi_env env, napi_value function);

// The block's __gc.
int ReleaseJsFunction(lua_State* L);

}  // namespace luahost

#endif  // LUAHOST_JS_FUNCTION_H_
