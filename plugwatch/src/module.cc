// plugwatch: calls JavaScript whenever a USB printer is plugged in or removed.
// Registration and the two exports; the monitor itself is in monitor.cc.
#include <node_api.h>

#include "monitor.h"

namespace plugwatch {
namespace {

constexpr char kArgumentRequired[] = "Argument is required.";
constexpr char kArgumentNotFunction[] = "Argument must be a function.";
constexpr char kInternalError[] = "Internal error.";

napi_value Boolean(napi_env env, bool value) {
  napi_value result = nullptr;
  if (napi_get_boolean(env, value, &result) != napi_ok) {
    return nullptr;
  }
  return result;
}

// A thrown error still leaves `false` as the result; the exception wins in JavaScript.
napi_value ThrowAndReturnFalse(napi_env env, const char* message) {
  if (napi_throw_error(env, nullptr, message) != napi_ok) {
    return nullptr;
  }
  return Boolean(env, false);
}

// start(callback): the argument checks come before the state check, so a bad
// argument throws even while a run is active. Further arguments are ignored.
napi_value Start(napi_env env, napi_callback_info info) {
  size_t argc = 1;
  napi_value callback = nullptr;
  if (napi_get_cb_info(env, info, &argc, &callback, nullptr, nullptr) != napi_ok || argc < 1) {
    return ThrowAndReturnFalse(env, kArgumentRequired);
  }
  napi_valuetype type = napi_undefined;
  if (napi_typeof(env, callback, &type) != napi_ok || type != napi_function) {
    return ThrowAndReturnFalse(env, kArgumentNotFunction);
  }
  switch (BeginRun(env, callback)) {
    case RunStart::kBegun:
      return Boolean(env, true);
    case RunStart::kRefused:
      return Boolean(env, false);
    case RunStart::kFailed:
      break;
  }
  return ThrowAndReturnFalse(env, kInternalError);
}

// stop(): returns before the run has ended; the notification thread ends it.
napi_value Stop(napi_env env, napi_callback_info) {
  return Boolean(env, RequestStop());
}

bool ExportFunction(napi_env env, napi_value exports, const char* name, napi_callback callback) {
  napi_value function = nullptr;
  return napi_create_function(env, name, NAPI_AUTO_LENGTH, callback, nullptr, &function) == napi_ok &&
         napi_set_named_property(env, exports, name, function) == napi_ok;
}

}  // namespace
}  // namespace plugwatch

NAPI_MODULE_INIT() {
  if (!plugwatch::ExportFunction(env, exports, "start", plugwatch::Start) ||
      !plugwatch::ExportFunction(env, exports, "stop", plugwatch::Stop)) {
    return nullptr;
  }
  return exports;
}
