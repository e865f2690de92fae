#include "lua_object.h"

#include <string>

namespace luahost {

void ThrowModuleError(Napi::Env env, const char* message) {
  Napi::Error::New(env, message).ThrowAsJavaScriptException();
}

Napi::Function LuaObject::DefineClass(Napi::Env env) {
  return ObjectWrap<LuaObject>::DefineClass(env, "LuaObject",
                                            {
                                                InstanceMethod("close", &LuaObject::Close),
                                                InstanceMethod("mount", &LuaObject::Mount),
                                                InstanceMethod("umount", &LuaObject::Umount),
                                                InstanceMethod("vroot", &LuaObject::Vroot),
                                                InstanceMethod("reset", &LuaObject::Reset),
                                                InstanceMethod("dostring", &LuaObject::DoString),
                                                InstanceMethod("free", &LuaObject::Free),
                                            });
}

// Loads the runtime library named by the first argument and binds its LuaApi.
// On failure the object stays wrapped but empty, and "No such file or
// directory" is left pending, so the JavaScript `new` expression throws.
LuaObject::LuaObject(const Napi::CallbackInfo& info)
    : ObjectWrap<LuaObject>(info), library(nullptr), state(nullptr) {
  const std::string path = info[0].As<Napi::String>().Utf8Value();
  library = LoadRuntimeLibrary(path, api);
  if (library == nullptr) {
    ThrowModuleError(info.Env(), kNoSuchFile);
    return;
  }
  optional = ResolveOptionalApi(library);
}

}  // namespace luahost
