// dostring: running Lua source text in the object's state.
#include "lua_object.h"

namespace luahost {

Napi::Value LuaObject::DoString(const Napi::CallbackInfo& info) {
  if (library == nullptr) ThrowModuleError(info.Env(), kInvalidArgument);
  return info.Env().Undefined();
}

}  // namespace luahost
