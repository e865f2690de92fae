// mount, umount, vroot and reset: JavaScript arguments handed to the runtime's
// extension entry points.
#include "lua_object.h"

namespace luahost {

Napi::Value LuaObject::Mount(const Napi::CallbackInfo& info) {
  if (library == nullptr) ThrowModuleError(info.Env(), kInvalidArgument);
  return info.Env().Undefined();
}

Napi::Value LuaObject::Umount(const Napi::CallbackInfo& info) {
  if (library == nullptr) ThrowModuleError(info.Env(), kInvalidArgument);
  return info.Env().Undefined();
}

Napi::Value LuaObject::Vroot(const Napi::CallbackInfo& info) {
  if (library == nullptr) ThrowModuleError(info.Env(), kInvalidArgument);
  return info.Env().Undefined();
}

Napi::Value LuaObject::Reset(const Napi::CallbackInfo& info) {
  if (library == nullptr) ThrowModuleError(info.Env(), kInvalidArgument);
  return info.Env().Undefined();
}

}  // namespace luahost
