#include "interop/interop_state.h"

#include "bridges/js_function.h"
#include "convert/js_to_lua.h"
#include "interop/interop_call.h"
#include "interop/lua_function_handle.h"
#include "object/lua_object.h"
#include "state/host_helpers.h"

namespace luahost {

namespace {

// The message handler of every run of the methods: it keeps the traceback at
// the error where the method finds it, with the state's own debug.traceback
// as it was before any script could replace it.
constexpr const char* kOnErrorChunk =
    "local registry, key = ... "
    "local traceback = type(debug) == 'table' and debug.traceback or nil "
    "return function(e) if traceback then registry[key] = traceback('', 2) end return e end";

}  // namespace

InteropState* CreateInteropState(LuaObject& object) {
  auto* state = new InteropState();
  state->api = ResolveInteropApi(object.library, state->missing);
  state->owner = new HandleOwner();
  state->owner->object = &object;
  return state;
}

void ForgetCause(napi_env env, InteropState& state) {
  if (state.cause != nullptr) napi_delete_reference(env, state.cause);
  state.cause = nullptr;
  state.causeMessage.clear();
}

void DeleteInteropState(napi_env env, InteropState* state) {
  if (state == nullptr) return;
  ForgetCause(env, *state);
  HandleOwner* owner = state->owner;
  owner->object = nullptr;
  owner->queuedReleases.clear();
  if (--owner->users == 0) delete owner;
  delete state;
}

void ForgetInteropStateOf(LuaObject& object) {
  if (object.interop == nullptr) return;
  HandleOwner* owner = object.interop->owner;
  ++owner->generation;
  owner->queuedReleases.clear();
}

void ReleaseQueuedHandles(LuaObject& object) {
  if (object.interop == nullptr || object.state() == nullptr) return;
  std::vector<int>& queued = object.interop->owner->queuedReleases;
  for (const int reference : queued)
    object.interop->api.luaL_unref(object.state(), LUA_REGISTRYINDEX, reference);
  queued.clear();
}

// At the state's creation, as the bridges are registered: nothing of a
// script has run yet.
void InstallInteropHelpers(const LuaObject& object, lua_State* L) {
  if (object.interop == nullptr || !object.interop->missing.empty()) return;
  const LuaApi& api = object.api;
  const InteropLuaApi& lua = object.interop->api;
  const int top = api.lua_gettop(L);
  lua.lua_createtable(L, 0, 2);  // metatable
  lua.lua_pushcclosure(L, ReleaseJsFunction, 0);
  lua.lua_setfield(L, -2, "__gc");
  lua.lua_pushboolean(L, 0);
  lua.lua_setfield(L, -2, "__metatable");
  lua.lua_setfield(L, LUA_REGISTRYINDEX, kJsFunctionMetatableKey);
  lua.lua_pushcclosure(L, KeepFunction, 0);
  lua.lua_setfield(L, LUA_REGISTRYINDEX, kKeepFunctionKey);
  lua.lua_pushcclosure(L, ValuePlan::PushProtected, 0);
  lua.lua_setfield(L, LUA_REGISTRYINDEX, kPushValuesKey);
  if (api.luaL_loadstring(L, kOnErrorChunk) == 0) {
    api.lua_pushvalue(L, LUA_REGISTRYINDEX);
    api.lua_pushstring(L, kTracebackKey);
    if (api.lua_pcall(L, 2, 1, 0) == 0) lua.lua_setfield(L, LUA_REGISTRYINDEX, kOnErrorKey);
  }
  api.lua_settop(L, top);
}

}  // namespace luahost
