// _luajs: a script evaluates JavaScript text in the environment of the running
// dostring and gets back the result and a status (0, 22 or 1025) as values.
#ifndef LUAHOST_EVAL_BRIDGE_H_
#define LUAHOST_EVAL_BRIDGE_H_

#include "runtime/lua_api.h"

namespace luahost {

int LuaJs(lua_State* L);

}  // namespace luahost

#endif  // LUAHOST_EVAL_BRIDGE_H_
