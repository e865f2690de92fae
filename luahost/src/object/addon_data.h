// Per-environment data of the module: the main thread and every Worker that
// loads it have their own, so nothing JavaScript crosses environments.
#ifndef LUAHOST_ADDON_DATA_H_
#define LUAHOST_ADDON_DATA_H_

#include <napi.h>

#include "bridges/output_bridge.h"
#include "interop/interop_env.h"

namespace luahost {

struct AddonData {
  AddonData(napi_env environment, Napi::Function objectClass);
  ~AddonData();
  AddonData(const AddonData&) = delete;
  AddonData& operator=(const AddonData&) = delete;

  Napi::FunctionReference luaObjectClass;
  napi_env env;
  // Each channel's output function, compiled on its first message; null until then.
  napi_ref outputCalls[kOutputChannelCount] = {};
  // The names of the run limits (run_limits.h), made on the first dostring.
  napi_ref limitNames = nullptr;
  // The function that sets a run of elements on a converted table, compiled
  // on the first long run; null until then.
  napi_ref elementSetter = nullptr;
  // The LuaError class and the value-passing methods' helpers and handles.
  InteropEnv* interop = nullptr;
};

}  // namespace luahost

#endif  // LUAHOST_ADDON_DATA_H_
