// plugwatch: calls JavaScript whenever a USB printer is plugged in or removed.
#include <node_api.h>

namespace {

napi_value Start(napi_env env, napi_callback_info) {
  napi_value result = nullptr;
  napi_get_boolean(env, false, &result);
  return result;
}

napi_value Stop(napi_env env, napi_callback_info) {
  napi_value result = nullptr;
  napi_get_boolean(env, false, &result);
  return result;
}

bool ExportFunction(napi_env env, napi_value exports, const char* name, napi_callback callback) {
  napi_value function = nullptr;
  return napi_create_function(env, name, NAPI_AUTO_LENGTH, callback, nullptr, &function) == napi_ok &&
         napi_set_named_property(env, exports, name, function) == napi_ok;
}

}  // namespace

NAPI_MODULE_INIT() {
  if (!ExportFunction(env, exports, "start", Start) || !ExportFunction(env, exports, "stop", Stop)) {
    return nullptr;
  }
  return exports;
}
