#include "interop/interop_env.h"

#include "object/addon_data.h"

namespace luahost {

namespace {

// LuaError: an Error whose message is Lua's; luaTraceback is the traceback at
// the error, luaValue an error value that is not a string, cause the
// JavaScript exception that became the Lua error.
constexpr const char* kLuaErrorText =
    "(function () {"
    "  class LuaError extends Error {"
    "    constructor(message, details) {"
    "      const d = details === undefined || details === null ? {} : details;"
    "      super(message, 'cause' in d ? { cause: d.cause } : undefined);"
    "      this.luaTraceback = d.luaTraceback;"
    "      if ('luaValue' in d) this.luaValue = d.luaValue;"
    "    }"
    "  }"
    "  Object.defineProperty(LuaError.prototype, 'name',"
    "    { value: 'LuaError', writable: true, enumerable: false, configurable: true });"
    "  return LuaError;"
    "})()";

// Taken from the intrinsics once, so that a script of the application that
// replaces Map or Object.prototype later changes nothing here.
constexpr const char* kHelpersText =
    "(function () {"
    "  var M = Map, get = M.prototype.get, set = M.prototype.set, forEach = M.prototype.forEach;"
    "  var size = Object.getOwnPropertyDescriptor(M.prototype, 'size').get, F64 = Float64Array;"
    "  return {"
    "    objectPrototype: Object.prototype,"
    "    newMap: function () { return new M(); },"
    "    visit: function (map, value, id) {"
    "      var seen = get.call(map, value);"
    "      if (seen === undefined) set.call(map, value, id);"
    "      return seen;"
    "    },"
    "    mapEntries: function (value) {"
    "      try { size.call(value); } catch (e) { return undefined; }"
    "      var out = [];"
    "      forEach.call(value, function (v, k) { out[out.length] = k; out[out.length] = v; });"
    "      return out;"
    "    },"
    "    numbersOf: function (array) {"
    "      var n = array.length, out = new F64(n);"
    "      for (var i = 0; i < n; i++) { var v = array[i]; if (typeof v !== 'number') return undefined; out[i] = v; }"
    "      return out;"
    "    },"
    "    setElements: function (array, start) {"
    "      for (var i = 2; i < arguments.length; i++) array[start + i - 2] = arguments[i];"
    "    }"
    "  };"
    "})()";

bool Compile(napi_env env, const char* text, napi_ref* stored) {
  napi_value source = nullptr;
  napi_value value = nullptr;
  if (napi_create_string_utf8(env, text, NAPI_AUTO_LENGTH, &source) != napi_ok ||
      napi_run_script(env, source, &value) != napi_ok ||
      napi_create_reference(env, value, 1, stored) != napi_ok) {
    bool pending = false;
    napi_value ignored = nullptr;
    if (napi_is_exception_pending(env, &pending) == napi_ok && pending) {
      napi_get_and_clear_last_exception(env, &ignored);
    }
    return false;
  }
  return true;
}

}  // namespace

InteropEnv* CreateInteropEnv(napi_env env) {
  auto* data = new InteropEnv();
  data->env = env;
  if (!Compile(env, kLuaErrorText, &data->luaErrorClass) || !Compile(env, kHelpersText, &data->helpers)) {
    DeleteInteropEnv(data);
    return nullptr;
  }
  return data;
}

void DeleteInteropEnv(InteropEnv* data) {
  if (data == nullptr) return;
  if (data->luaErrorClass != nullptr) napi_delete_reference(data->env, data->luaErrorClass);
  if (data->helpers != nullptr) napi_delete_reference(data->env, data->helpers);
  delete data;
}

InteropEnv* InteropEnvOf(napi_env env) {
  void* instance = nullptr;
  if (napi_get_instance_data(env, &instance) != napi_ok || instance == nullptr) return nullptr;
  return static_cast<AddonData*>(instance)->interop;
}

napi_value InteropHelper(napi_env env, const char* name) {
  InteropEnv* data = InteropEnvOf(env);
  napi_value helpers = nullptr;
  napi_value helper = nullptr;
  if (data == nullptr || napi_get_reference_value(env, data->helpers, &helpers) != napi_ok ||
      napi_get_named_property(env, helpers, name, &helper) != napi_ok) {
    return nullptr;
  }
  return helper;
}

napi_value LuaErrorClass(napi_env env) {
  InteropEnv* data = InteropEnvOf(env);
  napi_value value = nullptr;
  if (data == nullptr || napi_get_reference_value(env, data->luaErrorClass, &value) != napi_ok)
    return nullptr;
  return value;
}

}  // namespace luahost
