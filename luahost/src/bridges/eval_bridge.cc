#include "bridges/eval_bridge.h"

#include <node_api.h>

#include <cstdlib>

#include "bridges/confinement.h"
#include "object/lua_object.h"
#include "state/host_helpers.h"
#include "state/run_scope.h"

// Everything JavaScript-side runs through the C Node-API and ends before the
// first Lua call that could raise, so no exception, handle scope or pending
// JavaScript exception is left behind when a Lua error unwinds the function.

namespace luahost {

namespace {

constexpr lua_Integer kRan = 0;
constexpr lua_Integer kFailed = 22;
constexpr lua_Integer kNoText = 1025;

struct Evaluation {
  bool failed = false;
  // Owned (malloc): the string result, or the message of a failure, as UTF-8
  // of textLength bytes (zero bytes included) and a terminating zero. Null for
  // a result that is not a string, or a failure without a message.
  char* text = nullptr;
  std::size_t textLength = 0;
};

void ClearPendingException(napi_env env) {
  bool pending = false;
  if (napi_is_exception_pending(env, &pending) != napi_ok || !pending) return;
  napi_value exception = nullptr;
  napi_get_and_clear_last_exception(env, &exception);
}

bool IsOfType(napi_env env, napi_value value, napi_valuetype wanted) {
  napi_valuetype type = napi_undefined;
  return value != nullptr && napi_typeof(env, value, &type) == napi_ok && type == wanted;
}

// A UTF-8 copy of a JavaScript string and its length in bytes, or null.
char* CopyString(napi_env env, napi_value value, std::size_t* length) {
  if (napi_get_value_string_utf8(env, value, nullptr, 0, length) != napi_ok) return nullptr;
  char* text = static_cast<char*>(std::malloc(*length + 1));
  if (text == nullptr) return nullptr;
  if (napi_get_value_string_utf8(env, value, text, *length + 1, length) != napi_ok) {
    std::free(text);
    return nullptr;
  }
  return text;
}

// String(value), for thrown values that are not objects.
napi_value StringOf(napi_env env, napi_value value) {
  napi_value global = nullptr;
  napi_value stringFunction = nullptr;
  napi_value text = nullptr;
  if (napi_get_global(env, &global) != napi_ok ||
      napi_get_named_property(env, global, "String", &stringFunction) != napi_ok ||
      napi_call_function(env, global, stringFunction, 1, &value, &text) != napi_ok) {
    return nullptr;
  }
  return text;
}

// An object's "message" when it is a string; any other value's own text.
char* MessageOf(napi_env env, napi_value exception, std::size_t* length) {
  napi_valuetype type = napi_undefined;
  if (napi_typeof(env, exception, &type) != napi_ok) return nullptr;
  napi_value message = nullptr;
  if (type == napi_object || type == napi_function) {
    if (napi_get_named_property(env, exception, "message", &message) != napi_ok) return nullptr;
  } else {
    message = StringOf(env, exception);
  }
  return IsOfType(env, message, napi_string) ? CopyString(env, message, length) : nullptr;
}

// Takes and clears the pending exception and returns its message.
char* TakeExceptionMessage(napi_env env, std::size_t* length) {
  bool pending = false;
  if (napi_is_exception_pending(env, &pending) != napi_ok || !pending) return nullptr;
  napi_value exception = nullptr;
  if (napi_get_and_clear_last_exception(env, &exception) != napi_ok) return nullptr;
  char* message = MessageOf(env, exception, length);
  ClearPendingException(env);  // a throwing `message` getter, say
  return message;
}

// Runs the text; a function that it yields is called once, and its result
// stands for the text's.
bool RunScript(napi_env env, const char* code, napi_value* result) {
  napi_value source = nullptr;
  if (napi_create_string_utf8(env, code, NAPI_AUTO_LENGTH, &source) != napi_ok) return false;
  if (napi_run_script(env, source, result) != napi_ok || *result == nullptr) return false;
  napi_valuetype type = napi_undefined;
  if (napi_typeof(env, *result, &type) != napi_ok) return false;
  if (type != napi_function) return true;
  napi_value undefined = nullptr;
  if (napi_get_undefined(env, &undefined) != napi_ok) return false;
  const napi_value function = *result;
  return napi_call_function(env, undefined, function, 0, nullptr, result) == napi_ok && *result != nullptr;
}

Evaluation Evaluate(napi_env env, const char* code) {
  Evaluation outcome;
  napi_handle_scope scope = nullptr;
  if (napi_open_handle_scope(env, &scope) != napi_ok) {
    outcome.failed = true;
    outcome.text = TakeExceptionMessage(env, &outcome.textLength);
    return outcome;
  }
  napi_value result = nullptr;
  if (!RunScript(env, code, &result)) {
    outcome.failed = true;
  } else if (IsOfType(env, result, napi_string)) {
    outcome.text = CopyString(env, result, &outcome.textLength);
    outcome.failed = outcome.text == nullptr;
  }
  if (outcome.failed) outcome.text = TakeExceptionMessage(env, &outcome.textLength);
  ClearPendingException(env);
  napi_close_handle_scope(env, scope);
  return outcome;
}

// Pushes the results and frees the outcome's text. Only the pushes of strings
// can raise (allocation), and the host's copy is gone or protected by then.
int PushResults(RunScope& run, lua_State* L, Evaluation outcome) {
  const LuaApi& api = run.api();
  const bool hasText = outcome.text != nullptr;
  if (outcome.failed) {
    api.lua_pushnil(L);
    api.lua_pushinteger(L, kFailed);
  }
  if (hasText) {
    const bool pushed = PushTextProtected(run, L, outcome.text, outcome.textLength);
    std::free(outcome.text);
    if (!pushed) {
      // The error value of the failed copy stands in for the text.
      api.lua_pushnil(L);
      api.lua_pushinteger(L, kFailed);
      api.lua_pushvalue(L, -3);
      return 3;
    }
  }
  if (outcome.failed) {
    if (!hasText) api.lua_pushstring(L, "");
    return 3;
  }
  if (!hasText) api.lua_pushnil(L);
  api.lua_pushinteger(L, kRan);
  return 2;
}

// JavaScript runs with the host's full powers, which a sandboxed session
// exists to keep from its scripts.
constexpr const char* kRefusedInSandbox = "_luajs is not available in a sandboxed session";

bool IsTrue(napi_env env, napi_value value) {
  bool flag = false;
  return IsOfType(env, value, napi_boolean) && napi_get_value_bool(env, value, &flag) == napi_ok && flag;
}

// The application's opt-in: the object's own property allowJavaScript, true
// and nothing else. A getter that throws counts as no.
bool AllowsJavaScript(const RunScope& run) {
  const napi_env env = run.env();
  napi_handle_scope scope = nullptr;
  if (napi_open_handle_scope(env, &scope) != napi_ok) return false;
  const napi_ref self = static_cast<const Napi::Reference<Napi::Object>&>(run.object());
  napi_value wrapper = nullptr;
  napi_value key = nullptr;
  napi_value value = nullptr;
  bool own = false;
  const bool allowed = napi_get_reference_value(env, self, &wrapper) == napi_ok && wrapper != nullptr &&
                       napi_create_string_utf8(env, "allowJavaScript", NAPI_AUTO_LENGTH, &key) == napi_ok &&
                       napi_has_own_property(env, wrapper, key, &own) == napi_ok && own &&
                       napi_get_property(env, wrapper, key, &value) == napi_ok && IsTrue(env, value);
  ClearPendingException(env);
  napi_close_handle_scope(env, scope);
  return allowed;
}

bool MayRunJavaScript(const RunScope& run) {
  return !SessionConfined(run.object()) || AllowsJavaScript(run);
}

}  // namespace

int LuaJs(lua_State* L) {
  // The run read on entry serves the whole call, also after a nested run
  // that the evaluated JavaScript starts has come and gone.
  RunScope* const run = RunScope::Current();
  if (run == nullptr) return 0;
  const LuaApi& api = run->api();
  if (!MayRunJavaScript(*run)) return api.luaL_error(L, "%s", kRefusedInSandbox);

  const char* code = api.lua_tolstring(L, 1, nullptr);
  if (code == nullptr) {
    api.lua_pushnil(L);
    api.lua_pushinteger(L, kNoText);
    return 2;
  }
  return PushResults(*run, L, Evaluate(run->env(), code));
}

}  // namespace luahost
