// Lua functions handed to JavaScript: a handle is a JavaScript function that
// calls the Lua function (h(1, 2) is o.call(h, 1, 2)) through a registry
// reference. V8 collecting the handle releases the reference, at once or, when
// a run of the object goes on, at the start of its next run; a handle whose
// state was closed (or whose object was freed or collected) says so.
#ifndef LUAHOST_LUA_FUNCTION_HANDLE_H_
#define LUAHOST_LUA_FUNCTION_HANDLE_H_

#include <node_api.h>

#include <cstdint>

#include "runtime/lua_api.h"
#include "state/registry_keys.h"

namespace luahost {

class LuaObject;
struct HandleOwner;

struct LuaFunctionHandle {
  HandleOwner* owner;
  std::uint32_t generation;
  int reference;
};

constexpr const char* kStateClosed = "Lua state is closed";

// A handle for the function at `position` of L (the object's state, or one of
// its threads). Needs a run of the object; on failure an exception is pending.
bool CreateFunctionHandle(LuaObject& object, napi_env env, lua_State* L, int position, napi_value* result);

// The handle that `wrapped` (what napi_unwrap gave) is, or null when it is
// none of this environment's.
const LuaFunctionHandle* FindFunctionHandle(napi_env env, const void* wrapped);

// The handle's reference when it belongs to the object's current state.
bool HandleReferenceFor(const LuaFunctionHandle& handle, const LuaObject& object, int* reference);

// The handle's object when its state is the one the handle was made in.
LuaObject* LiveObjectOf(const LuaFunctionHandle& handle);

// The registry helper that keeps the function at argument 1 and returns its
// reference.
int KeepFunction(lua_State* L);

}  // namespace luahost

#endif  // LUAHOST_LUA_FUNCTION_HANDLE_H_
