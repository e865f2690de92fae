// The runs behind set, get, run, call, callAll and the calls of function
// handles: admission, the state, the limits and the LuaError of a failure.
#ifndef LUAHOST_INTEROP_CALL_H_
#define LUAHOST_INTEROP_CALL_H_

#include <node_api.h>

#include <cstddef>

#include "state/registry_keys.h"

namespace luahost {

class LuaObject;

// What to call: a handle's registry reference, or a global's name.
struct CallTarget {
  int reference = 0;
  const char* name = nullptr;
  std::size_t nameLength = 0;
};

// Calls the target with the arguments converted to Lua and gives back its
// first result (or, with all, every result as an array) converted exactly;
// null with an exception pending on failure. `method` names the caller in
// messages.
napi_value InvokeLua(LuaObject& object, napi_env env, const char* method, const CallTarget& target,
                     const napi_value* args, std::size_t argc, bool all);

}  // namespace luahost

#endif  // LUAHOST_INTEROP_CALL_H_
