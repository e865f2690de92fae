#include "interop/lua_function_handle.h"

#include <new>
#include <vector>

#include "interop/interop_call.h"
#include "interop/interop_env.h"
#include "interop/interop_state.h"
#include "object/lua_object.h"
#include "state/host_helpers.h"
#include "state/run_scope.h"

namespace luahost {

namespace {

void ReleaseOwner(HandleOwner* owner) {
  if (--owner->users == 0) delete owner;
}

// Called from Lua through lua_pcall; the reference is the result. The API
// comes from the innermost scope, whose object's state this is.
int KeepFunctionImpl(lua_State* L) {
  const RunScope* const scope = RunScope::Innermost();
  if (scope == nullptr) return 0;
  const LuaObject& object = scope->object();
  const int reference = object.interop->api.luaL_ref(L, LUA_REGISTRYINDEX);
  object.api.lua_pushinteger(L, reference);
  return 1;
}

napi_value CallHandle(napi_env env, napi_callback_info info) {
  std::size_t argc = 0;
  void* data = nullptr;
  if (napi_get_cb_info(env, info, &argc, nullptr, nullptr, &data) != napi_ok) return nullptr;
  std::vector<napi_value> argv(argc);
  if (argc > 0 && napi_get_cb_info(env, info, &argc, argv.data(), nullptr, nullptr) != napi_ok)
    return nullptr;
  const auto* handle = static_cast<const LuaFunctionHandle*>(data);
  LuaObject* object = LiveObjectOf(*handle);
  if (object == nullptr) {
    napi_throw_error(env, nullptr, kStateClosed);
    return nullptr;
  }
  CallTarget target;
  target.reference = handle->reference;
  return InvokeLua(*object, env, "handle", target, argv.data(), argc, false);
}

// V8 collected the handle. Its reference goes now when no run of the object
// can be using the registry, and at the start of the next run otherwise.
void FinalizeHandle(napi_env env, void* data, void* /*hint*/) {
  auto* handle = static_cast<LuaFunctionHandle*>(data);
  InteropEnv* record = InteropEnvOf(env);
  if (record != nullptr) record->handles.erase(handle);
  HandleOwner* const owner = handle->owner;
  LuaObject* const object = LiveObjectOf(*handle);
  if (object != nullptr) {
    if (object->activeRuns == 0) {
      object->interop->api.luaL_unref(object->state(), LUA_REGISTRYINDEX, handle->reference);
    } else {
      owner->queuedReleases.push_back(handle->reference);
    }
  }
  delete handle;
  ReleaseOwner(owner);
}

}  // namespace

int KeepFunction(lua_State* L) {
  return KeepFunctionImpl(L);
}

bool CreateFunctionHandle(LuaObject& object, napi_env env, lua_State* L, int position, napi_value* result) {
  const LuaApi& api = object.api;
  const int top = api.lua_gettop(L);
  const int function = position < 0 ? top + position + 1 : position;
  api.lua_getfield(L, LUA_REGISTRYINDEX, kKeepFunctionKey);  // ... keep
  api.lua_pushvalue(L, function);                            // ... keep function
  const bool kept = api.lua_pcall(L, 1, 1, 0) == 0 && api.lua_type(L, -1) == LUA_TNUMBER;
  const int reference = kept ? static_cast<int>(api.lua_tonumber(L, -1)) : 0;
  api.lua_settop(L, top);
  if (!kept || reference <= 0) {
    napi_throw_error(env, nullptr, "not enough memory to keep a Lua function for JavaScript");
    return false;
  }
  InteropEnv* record = InteropEnvOf(env);
  HandleOwner* owner = object.interop->owner;
  auto* handle = new (std::nothrow) LuaFunctionHandle{owner, owner->generation, reference};
  napi_value callable = nullptr;
  if (handle == nullptr || record == nullptr ||
      napi_create_function(env, "luaFunction", NAPI_AUTO_LENGTH, CallHandle, handle, &callable) != napi_ok ||
      napi_wrap(env, callable, handle, FinalizeHandle, nullptr, nullptr) != napi_ok) {
    object.interop->api.luaL_unref(L, LUA_REGISTRYINDEX, reference);
    delete handle;
    bool pending = false;
    napi_is_exception_pending(env, &pending);
    if (!pending) napi_throw_error(env, nullptr, "a Lua function handle could not be made");
    return false;
  }
  ++owner->users;
  record->handles.insert(handle);
  *result = callable;
  return true;
}

const LuaFunctionHandle* FindFunctionHandle(napi_env env, const void* wrapped) {
  InteropEnv* record = InteropEnvOf(env);
  if (record == nullptr) return nullptr;
  const auto* handle = static_cast<const LuaFunctionHandle*>(wrapped);
  return record->handles.count(handle) != 0 ? handle : nullptr;
}

LuaObject* LiveObjectOf(const LuaFunctionHandle& handle) {
  LuaObject* object = handle.owner->object;
  if (object == nullptr || object->library == nullptr || object->state() == nullptr) return nullptr;
  return handle.owner->generation == handle.generation ? object : nullptr;
}

bool HandleReferenceFor(const LuaFunctionHandle& handle, const LuaObject& object, int* reference) {
  if (LiveObjectOf(handle) != &object) return false;
  *reference = handle.reference;
  return true;
}

}  // namespace luahost
