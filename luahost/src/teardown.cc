// Giving back the Lua state and the runtime library: close, free and the
// destructor.
#include "lua_object.h"

namespace luahost {

namespace {

constexpr const char* kShutdownChunk = "do system.shutdown() end";

}  // namespace

Napi::Value LuaObject::Close(const Napi::CallbackInfo& info) {
  if (info.Length() != 0) {
    ThrowModuleError(info.Env(), kInvalidArgument);
    return info.Env().Undefined();
  }
  if (library != nullptr && state != nullptr) {
    // Errors of the shutdown chunk (a runtime without `system`, say) are ignored.
    if (api.luaL_loadstring(state, kShutdownChunk) == 0) api.lua_pcall(state, 0, LUA_MULTRET, 0);
    api.lua_close(state);
    state = nullptr;
  }
  return info.Env().Undefined();
}

Napi::Value LuaObject::Free(const Napi::CallbackInfo& info) {
  Close(info);
  // The library goes even when close refused its arguments; a state it left
  // open is abandoned, since nothing may call into an unloaded library.
  if (library != nullptr) {
    CloseLibrary(library);
    library = nullptr;
  }
  return info.Env().Undefined();
}

LuaObject::~LuaObject() {
  if (library == nullptr) return;
  if (state != nullptr) api.lua_close(state);
  state = nullptr;
  CloseLibrary(library);
  library = nullptr;
}

}  // namespace luahost
