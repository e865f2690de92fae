// Module registration: the process-wide script lock, the LuaObject class of
// each environment, and the exports `new` and `LuaError`.
#include <napi.h>

#include "object/addon_data.h"
#include "object/lua_object.h"
#include "state/script_lock.h"

namespace luahost {

AddonData::AddonData(napi_env environment, Napi::Function objectClass)
    : luaObjectClass(Napi::Persistent(objectClass)), env(environment) {}

// Runs as the environment goes away, while references can still be deleted.
AddonData::~AddonData() {
  for (napi_ref& call : outputCalls) {
    if (call != nullptr) napi_delete_reference(env, call);
    call = nullptr;
  }
  if (limitNames != nullptr) napi_delete_reference(env, limitNames);
  limitNames = nullptr;
  if (elementSetter != nullptr) napi_delete_reference(env, elementSetter);
  elementSetter = nullptr;
  DeleteInteropEnv(interop);
  interop = nullptr;
}

namespace {

// `new(path)`: exactly one string argument, handed on to the constructor.
Napi::Value NewLuaObject(const Napi::CallbackInfo& info) {
  Napi::Env env = info.Env();
  if (info.Length() != 1 || !info[0].IsString()) {
    ThrowModuleError(env, kInvalidArgument);
    return env.Undefined();
  }
  Napi::EscapableHandleScope scope(env);
  // A constructor that left an exception pending makes New() throw it on.
  Napi::Object object = env.GetInstanceData<AddonData>()->luaObjectClass.New({info[0]});
  return scope.Escape(object);
}

Napi::Object Register(Napi::Env env, Napi::Object exports) {
  ScriptLock::Initialize();
  auto* data = new AddonData(env, LuaObject::DefineClass(env));
  env.SetInstanceData(data);  // deleted with the environment
  exports.Set("new", Napi::Function::New(env, NewLuaObject));
  data->interop = CreateInteropEnv(env);
  const napi_value luaError = LuaErrorClass(env);
  if (luaError != nullptr) exports.Set("LuaError", Napi::Value(env, luaError));
  return exports;
}

}  // namespace

}  // namespace luahost

static Napi::Object InitLuahost(Napi::Env env, Napi::Object exports) {
  return luahost::Register(env, exports);
}

NODE_API_MODULE(luahost, InitLuahost)
