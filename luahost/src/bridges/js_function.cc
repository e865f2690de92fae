#include "bridges/js_function.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>

#include "convert/js_to_lua.h"
#include "convert/lua_to_js_exact.h"
#include "interop/interop_state.h"
#include "object/lua_object.h"
#include "state/host_helpers.h"
#include "state/run_scope.h"

// Lua calls CallJsFunction, and a Lua error unwinds it with longjmp: all the
// JavaScript side runs in CallBody, whose objects are gone before the one
// call that raises (lua_error, in CallJsFunction itself).

namespace luahost {

namespace {

constexpr int kUpvalueIndex = LUA_GLOBALSINDEX - 1;  // lua_upvalueindex(1)
constexpr int kMostInlineArguments = 8;

// The block that a closure's upvalue holds. Plain data: Lua owns its memory.
// The magic tells one of these from another userdata handed to the __gc
// (the debug library can reach both).
constexpr std::uint32_t kBlockMagic = 0x4a53464eu;

struct JsFunctionBlock {
  std::uint32_t magic;
  napi_ref function;  // null once released
  napi_env env;
  const LuaObject* object;
};

// The block at index, or null when the value there is none of ours.
JsFunctionBlock* BlockAt(const LuaApi& api, const InteropLuaApi& lua, lua_State* L, int index) {
  if (api.lua_type(L, index) != LUA_TUSERDATA || lua.lua_objlen(L, index) != sizeof(JsFunctionBlock)) {
    return nullptr;
  }
  auto* block = static_cast<JsFunctionBlock*>(lua.lua_touserdata(L, index));
  return block != nullptr && block->magic == kBlockMagic ? block : nullptr;
}

// How a call ended, for CallJsFunction. Plain data.
struct Outcome {
  int results = 0;
  bool raise = false;
  // A message to raise: owned text (malloc) or a fixed literal.
  char* text = nullptr;
  std::size_t length = 0;
  const char* literal = nullptr;
  bool errorOnStack = false;  // the error value lies on the stack already
};

char* CopyText(const char* bytes, std::size_t length) {
  char* copy = static_cast<char*>(std::malloc(length + 1));
  if (copy != nullptr) {
    std::memcpy(copy, bytes, length);
    copy[length] = '\0';
  }
  return copy;
}

// An exception's message: an object's string "message", any other value's
// String(value); UTF-8 in owned text.
char* MessageOf(napi_env env, napi_value exception, std::size_t* length) {
  napi_valuetype type = napi_undefined;
  napi_value message = nullptr;
  if (napi_typeof(env, exception, &type) != napi_ok) return nullptr;
  if (type == napi_object || type == napi_function) {
    napi_valuetype messageType = napi_undefined;
    if (napi_get_named_property(env, exception, "message", &message) != napi_ok ||
        napi_typeof(env, message, &messageType) != napi_ok || messageType != napi_string) {
      message = nullptr;
    }
  } else if (type != napi_symbol) {
    napi_coerce_to_string(env, exception, &message);
  }
  bool pending = false;
  napi_value ignored = nullptr;
  if (napi_is_exception_pending(env, &pending) == napi_ok && pending) {
    napi_get_and_clear_last_exception(env, &ignored);
  }
  if (message == nullptr) return CopyText("", *length = 0);
  if (napi_get_value_string_utf8(env, message, nullptr, 0, length) != napi_ok) return nullptr;
  char* text = static_cast<char*>(std::malloc(*length + 1));
  if (text != nullptr) napi_get_value_string_utf8(env, message, text, *length + 1, length);
  return text;
}

// Takes the pending exception: its message becomes the Lua error, and the
// exception is kept as the cause of the LuaError that it may become.
void TakeException(LuaObject& object, napi_env env, Outcome* outcome) {
  napi_value exception = nullptr;
  outcome->raise = true;
  if (napi_get_and_clear_last_exception(env, &exception) != napi_ok || exception == nullptr) {
    outcome->literal = "a JavaScript function failed";
    return;
  }
  outcome->text = MessageOf(env, exception, &outcome->length);
  if (outcome->text == nullptr) {
    outcome->literal = "a JavaScript function failed";
    return;
  }
  // Kept in a holder: a reference to a thrown primitive cannot be made.
  InteropState& interop = *object.interop;
  ForgetCause(env, interop);
  napi_value holder = nullptr;
  if (napi_create_array_with_length(env, 1, &holder) == napi_ok &&
      napi_set_element(env, holder, 0, exception) == napi_ok &&
      napi_create_reference(env, holder, 1, &interop.cause) == napi_ok) {
    interop.causeMessage.assign(outcome->text, outcome->length);
  }
}

void Fail(Outcome* outcome, const char* literal) {
  outcome->raise = true;
  outcome->literal = literal;
}

// Numbers, booleans and nil, the usual arguments, directly; the rest
// through the exact conversion.
bool ConvertArgument(LuaObject& object, napi_env env, lua_State* L, int index, napi_value* result) {
  const LuaApi& api = object.api;
  switch (api.lua_type(L, index)) {
    case LUA_TNUMBER:
      return napi_create_double(env, api.lua_tonumber(L, index), result) == napi_ok;
    case LUA_TBOOLEAN:
      return napi_get_boolean(env, api.lua_toboolean(L, index) != 0, result) == napi_ok;
    case LUA_TNIL:
      return napi_get_undefined(env, result) == napi_ok;
    default:
      return ToJsExact(object, env, L, index, result);
  }
}

// Numbers, booleans, nil and strings convert in place; tables need room for
// their depth and functions for the call that keeps them, which only a
// protected call can make.
bool NeedsStackRoom(const LuaApi& api, lua_State* L, int count) {
  for (int i = 1; i <= count; ++i) {
    const int type = api.lua_type(L, i);
    if (type == LUA_TTABLE || type == LUA_TFUNCTION) return true;
  }
  return false;
}

bool ConvertArguments(LuaObject& object, napi_env env, lua_State* L, int count, napi_value* argv) {
  if (NeedsStackRoom(object.api, L, count) && !ReserveStackSlots(object.api, L, kExactConversionSlots)) {
    napi_throw_range_error(env, nullptr, "no room on the Lua stack to convert the arguments");
    return false;
  }
  const bool wasConverting = object.resultConverting;
  object.resultConverting = true;
  bool ok = true;
  for (int i = 0; i < count && ok; ++i) ok = ConvertArgument(object, env, L, i + 1, &argv[i]);
  object.resultConverting = wasConverting;
  return ok;
}

// The result, pushed under its own protected call.
void PushPlanned(LuaObject& object, napi_env env, lua_State* L, napi_value result, Outcome* outcome);

// Pushes a number, a boolean or null, which need no allocation and so no
// protected call; false for any other value.
bool PushedPlainly(LuaObject& object, napi_env env, lua_State* L, napi_value result, napi_valuetype type) {
  const InteropLuaApi& lua = object.interop->api;
  double number = 0;
  bool flag = false;
  switch (type) {
    case napi_number:
      if (napi_get_value_double(env, result, &number) != napi_ok) return false;
      lua.lua_pushnumber(L, number);
      return true;
    case napi_boolean:
      if (napi_get_value_bool(env, result, &flag) != napi_ok) return false;
      lua.lua_pushboolean(L, flag ? 1 : 0);
      return true;
    case napi_null:
      object.api.lua_pushnil(L);
      return true;
    default:
      return false;
  }
}

void PushResult(LuaObject& object, napi_env env, lua_State* L, napi_value result, Outcome* outcome) {
  // A number, the usual result, is read at once; anything else says what it is.
  double number = 0;
  if (napi_get_value_double(env, result, &number) == napi_ok) {
    object.interop->api.lua_pushnumber(L, number);
    outcome->results = 1;
    return;
  }
  napi_valuetype type = napi_undefined;
  if (napi_typeof(env, result, &type) != napi_ok || type == napi_undefined) return;
  if (PushedPlainly(object, env, L, result, type)) {
    outcome->results = 1;
    return;
  }
  PushPlanned(object, env, L, result, outcome);
}

void PushPlanned(LuaObject& object, napi_env env, lua_State* L, napi_value result, Outcome* outcome) {
  ValuePlan plan(object, env);
  const bool wasConverting = object.resultConverting;
  object.resultConverting = true;
  const bool planned = plan.Add(result, "result");
  object.resultConverting = wasConverting;
  if (!planned) {
    TakeException(object, env, outcome);
    return;
  }
  if (plan.PushInProtectedCall(L, 0) != 0) {
    outcome->raise = true;
    outcome->errorOnStack = true;
    return;
  }
  outcome->results = 1;
}

void CallBody(lua_State* L, JsFunctionBlock* block, RunScope* run, Outcome* outcome) {
  LuaObject& object = run->object();
  const napi_env env = block->env;
  const LuaApi& api = object.api;
  const int count = api.lua_gettop(L);
  napi_handle_scope scope = nullptr;
  if (napi_open_handle_scope(env, &scope) != napi_ok)
    return Fail(outcome, "a JavaScript function could not run");
  napi_value inlineArgs[kMostInlineArguments];
  napi_value* argv =
      count <= kMostInlineArguments
          ? inlineArgs
          : static_cast<napi_value*>(std::malloc(sizeof(napi_value) * static_cast<std::size_t>(count)));
  napi_value function = nullptr;
  napi_value receiver = nullptr;
  napi_value result = nullptr;
  if (argv == nullptr) {
    Fail(outcome, "not enough memory for the arguments of a JavaScript function");
  } else if (!ConvertArguments(object, env, L, count, argv)) {
    TakeException(object, env, outcome);
  } else if (napi_get_reference_value(env, block->function, &function) != napi_ok || function == nullptr ||
             napi_get_undefined(env, &receiver) != napi_ok) {
    Fail(outcome, "a JavaScript function could not be reached");
  } else if (napi_call_function(env, receiver, function, static_cast<std::size_t>(count), argv, &result) !=
             napi_ok) {
    bool pending = false;
    if (napi_is_exception_pending(env, &pending) == napi_ok && pending) {
      TakeException(object, env, outcome);
    } else {
      Fail(outcome, "a JavaScript function could not run: its environment is shutting down");
    }
  } else {
    api.lua_settop(L, count);
    PushResult(object, env, L, result, outcome);
  }
  if (argv != inlineArgs) std::free(argv);
  napi_close_handle_scope(env, scope);
}

// The run that may call the block's function: a script run of its own object
// in its own environment.
RunScope* RunFor(const JsFunctionBlock* block) {
  RunScope* const run = RunScope::Current();
  if (run == nullptr || &run->object() != block->object || run->env() != block->env) return nullptr;
  return run;
}

int CallJsFunction(lua_State* L) {
  const RunScope* const innermost = RunScope::Innermost();
  if (innermost == nullptr) return 0;  // no state of ours runs: cannot be
  const LuaObject& owner = innermost->object();
  const LuaApi& api = owner.api;
  const InteropLuaApi& lua = owner.interop->api;
  JsFunctionBlock* const block = BlockAt(api, lua, L, kUpvalueIndex);
  if (block == nullptr || block->function == nullptr) {
    return api.luaL_error(L, "this JavaScript function was released");
  }
  RunScope* const run = RunFor(block);
  if (run == nullptr) {
    return api.luaL_error(L, "a JavaScript function can be called only while its Lua object runs a script");
  }
  Outcome outcome;
  CallBody(L, block, run, &outcome);
  if (!outcome.raise) return outcome.results;
  if (outcome.errorOnStack) return lua.lua_error(L);
  if (outcome.text != nullptr) {
    // A failed copy leaves its own error value in place of the text.
    PushTextProtected(*run, L, outcome.text, outcome.length);
    std::free(outcome.text);
    return lua.lua_error(L);
  }
  api.lua_pushstring(L, outcome.literal);
  return lua.lua_error(L);
}

}  // namespace

void PushJsFunction(lua_State* L, LuaObject& object, napi_env env, napi_value function) {
  const LuaApi& api = object.api;
  const InteropLuaApi& lua = object.interop->api;
  auto* block = static_cast<JsFunctionBlock*>(lua.lua_newuserdata(L, sizeof(JsFunctionBlock)));
  block->magic = kBlockMagic;
  block->function = nullptr;
  block->env = env;
  block->object = &object;
  api.lua_getfield(L, LUA_REGISTRYINDEX, kJsFunctionMetatableKey);
  lua.lua_setmetatable(L, -2);
  // Made only once the block will be collected: its __gc deletes it.
  if (napi_create_reference(env, function, 1, &block->function) != napi_ok) block->function = nullptr;
  lua.lua_pushcclosure(L, CallJsFunction, 1);
}

int ReleaseJsFunction(lua_State* L) {
  const RunScope* const innermost = RunScope::Innermost();
  if (innermost == nullptr) return 0;
  const LuaObject& object = innermost->object();
  JsFunctionBlock* const block = BlockAt(object.api, object.interop->api, L, 1);
  if (block != nullptr && block->function != nullptr) {
    napi_delete_reference(block->env, block->function);
    block->function = nullptr;
  }
  return 0;
}

}  // namespace luahost
