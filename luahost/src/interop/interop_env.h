// What the five value-passing methods keep per JavaScript environment: the
// LuaError class, the few JavaScript helpers that the conversions call (made
// once, from the intrinsics as they were when the module loaded), and the
// function handles that live in this environment.
#ifndef LUAHOST_INTEROP_ENV_H_
#define LUAHOST_INTEROP_ENV_H_

#include <node_api.h>

#include <unordered_set>

namespace luahost {

struct LuaFunctionHandle;

struct InteropEnv {
  napi_env env = nullptr;
  napi_ref luaErrorClass = nullptr;
  // The helpers object: objectPrototype, newMap, visit, mapEntries, setElements.
  napi_ref helpers = nullptr;
  // Every handle of this environment, so that a function can be told to be
  // one before its wrapped pointer is used.
  std::unordered_set<const LuaFunctionHandle*> handles;
};

// Made when the module registers in an environment; null when the helpers
// could not be compiled (the methods then throw).
InteropEnv* CreateInteropEnv(napi_env env);
void DeleteInteropEnv(InteropEnv* data);

// This environment's record, or null.
InteropEnv* InteropEnvOf(napi_env env);

// A helper of the record by name, or null with nothing pending.
napi_value InteropHelper(napi_env env, const char* name);

// The LuaError class, for the module's exports.
napi_value LuaErrorClass(napi_env env);

}  // namespace luahost

#endif  // LUAHOST_INTEROP_ENV_H_
