// set, get, run, call and callAll: values both ways without source text. They
// are admitted as dostring is (refused while the object converts a value,
// after free; the state is made first), run under the object's limits and
// its run scope, and a Lua error reaches JavaScript as a LuaError.
#include <cstdio>
#include <string>
#include <vector>

#include "convert/js_to_lua.h"
#include "convert/lua_to_js_exact.h"
#include "interop/interop_call.h"
#include "interop/interop_env.h"
#include "interop/interop_state.h"
#include "interop/lua_function_handle.h"
#include "object/lua_object.h"
#include "state/host_helpers.h"
#include "state/run_limits.h"
#include "state/run_scope.h"

namespace luahost {

namespace {

constexpr MethodRules kInteropRules = {0, false, MethodRules::Library::kFirst,
                                       MethodRules::Busy::kRefusedWhileConverting};
constexpr const char* kDefaultChunkName = "=(run)";

void ThrowTypeError(napi_env env, const char* method, const std::string& what) {
  napi_throw_type_error(env, nullptr, (std::string(method) + ": " + what).c_str());
}

// Everything a method needs before its own arguments: admission, the
// exports, the state (made first, as dostring makes it), valid limits.
bool Admitted(LuaObject& object, napi_env env, const char* method) {
  if (Refuses(object, kInteropRules)) {
    ThrowTypeError(
        env, method,
        object.library == nullptr
            ? "the Lua object was freed"
            : "refused while the object converts a value (from JavaScript that the conversion runs)");
    return false;
  }
  if (object.interop == nullptr || !object.interop->missing.empty()) {
    const std::string missing = object.interop != nullptr ? object.interop->missing : "its own record";
    napi_throw_error(env, nullptr,
                     (std::string(method) +
                      " needs Lua API functions that the runtime library does not export: " + missing)
                         .c_str());
    return false;
  }
  if (object.hosted == nullptr && !object.OpenState()) {
    napi_throw_error(env, nullptr, kNoSuchDevice);
    return false;
  }
  return true;
}

bool LimitsValid(LuaObject& object, napi_env env, const char* method) {
  if (LimitsAreValid(object.limits.requested)) return true;
  ThrowTypeError(env, method, "timeLimit and memoryLimit must be positive numbers or undefined");
  return false;
}

// --- the LuaError of a failed run -------------------------------------------

std::string MessageOf(const LuaApi& api, lua_State* L, int index) {
  char buffer[64];
  switch (api.lua_type(L, index)) {
    case LUA_TSTRING: {
      std::size_t length = 0;
      const char* bytes = api.lua_tolstring(L, index, &length);
      return std::string(bytes, length);
    }
    case LUA_TNUMBER:
      std::snprintf(buffer, sizeof buffer, "%.14g", api.lua_tonumber(L, index));
      return buffer;
    default: {
      static const char* const kNames[] = {"nil",   "boolean",  "userdata", "number", "string",
                                           "table", "function", "userdata", "thread"};
      const int type = api.lua_type(L, index);
      std::snprintf(buffer, sizeof buffer, "(error object is a %s value)",
                    type >= 0 && type <= 8 ? kNames[type] : "unknown");
      return buffer;
    }
  }
}

void ClearPending(napi_env env) {
  bool pending = false;
  napi_value ignored = nullptr;
  if (napi_is_exception_pending(env, &pending) == napi_ok && pending)
    napi_get_and_clear_last_exception(env, &ignored);
}

// The traceback that the message handler kept, taken from the registry.
napi_value TakeTraceback(LuaObject& object, napi_env env, lua_State* L) {
  const LuaApi& api = object.api;
  napi_value traceback = nullptr;
  napi_get_undefined(env, &traceback);
  api.lua_getfield(L, LUA_REGISTRYINDEX, kTracebackKey);
  if (api.lua_type(L, -1) == LUA_TSTRING) {
    std::size_t length = 0;
    const char* bytes = api.lua_tolstring(L, -1, &length);
    if (length > 0 && bytes[0] == '\n') {
      ++bytes;
      --length;
    }
    napi_create_string_utf8(env, bytes, length, &traceback);
  }
  api.lua_settop(L, -2);
  // Setting an existing key to nil allocates nothing.
  api.lua_pushnil(L);
  object.interop->api.lua_setfield(L, LUA_REGISTRYINDEX, kTracebackKey);
  return traceback;
}

// Throws the LuaError of the error value at the top of the stack.
void ThrowLuaError(LuaObject& object, napi_env env, lua_State* L) {
  const LuaApi& api = object.api;
  const int index = api.lua_gettop(L);
  const std::string message = MessageOf(api, L, index);
  napi_value details = nullptr;
  napi_value text = nullptr;
  if (napi_create_object(env, &details) != napi_ok ||
      napi_create_string_utf8(env, message.data(), message.size(), &text) != napi_ok) {
    return;
  }
  napi_set_named_property(env, details, "luaTraceback", TakeTraceback(object, env, L));
  const int type = api.lua_type(L, index);
  if (type != LUA_TSTRING) {
    napi_value value = nullptr;
    const bool wasConverting = object.resultConverting;
    object.resultConverting = true;
    if (ReserveStackSlots(api, L, kExactConversionSlots) && ToJsExact(object, env, L, index, &value)) {
      napi_set_named_property(env, details, "luaValue", value);
    } else {
      ClearPending(env);
    }
    object.resultConverting = wasConverting;
  }
  InteropState& interop = *object.interop;
  napi_value holder = nullptr;
  napi_value cause = nullptr;
  if (type == LUA_TSTRING && interop.cause != nullptr && message == interop.causeMessage &&
      napi_get_reference_value(env, interop.cause, &holder) == napi_ok && holder != nullptr &&
      napi_get_element(env, holder, 0, &cause) == napi_ok) {
    napi_set_named_property(env, details, "cause", cause);
  }
  const napi_value luaError = LuaErrorClass(env);
  napi_value args[2] = {text, details};
  napi_value error = nullptr;
  if (luaError == nullptr || napi_new_instance(env, luaError, 2, args, &error) != napi_ok) {
    bool pending = false;
    if (napi_is_exception_pending(env, &pending) == napi_ok && !pending) {
      napi_throw_error(env, nullptr, message.c_str());
    }
    return;
  }
  napi_throw(env, error);
}

// --- the runs ---------------------------------------------------------------

// The stretch of Lua that a method runs, under the object's limits as a
// dostring is: nested in a run of the same object it counts toward that one.
class LimitedStretch {
 public:
  explicit LimitedStretch(const RunScope& run)
      : object_(run.object()), outermost_(run.object().activeRuns == 1) {
    BeginRunLimits(object_, run.env(), object_.limits.requested, run.started(), outermost_,
                   run.outer() != nullptr ? &run.outer()->object() : nullptr);
  }
  ~LimitedStretch() { EndRunLimits(object_, outermost_); }
  LimitedStretch(const LimitedStretch&) = delete;
  LimitedStretch& operator=(const LimitedStretch&) = delete;

 private:
  LuaObject& object_;
  const bool outermost_;
};

// The message handler's stack index, or 0 when the state has none.
int PushHandler(const LuaObject& object, lua_State* L) {
  const LuaApi& api = object.api;
  api.lua_getfield(L, LUA_REGISTRYINDEX, kOnErrorKey);
  if (api.lua_type(L, -1) == LUA_TFUNCTION) return api.lua_gettop(L);
  api.lua_settop(L, -2);
  return 0;
}

// Pushes the plan's values; not 0 when that failed, with the error on top.
int PushPlan(lua_State* L, ValuePlan& plan, int handler) {
  if (plan.PushableUnprotected()) {
    plan.PushUnprotected(L);
    return 0;
  }
  return plan.PushInProtectedCall(L, handler);
}

// PushPlan within the run's limits; false with the LuaError thrown.
bool PushPlanOrThrow(LuaObject& object, napi_env env, const RunScope& run, lua_State* L, ValuePlan& plan) {
  int status = 0;
  {
    const LimitedStretch stretch(run);
    status = PushPlan(L, plan, PushHandler(object, L));
  }
  if (status == 0) return true;
  ThrowLuaError(object, env, L);
  return false;
}

bool ConvertOne(LuaObject& object, napi_env env, lua_State* L, int index, napi_value* result) {
  const LuaApi& api = object.api;
  const int type = api.lua_type(L, index);
  const bool needsRoom = type == LUA_TTABLE || type == LUA_TFUNCTION;
  if (needsRoom && !ReserveStackSlots(api, L, kExactConversionSlots)) {
    napi_throw_range_error(env, nullptr, "no room on the Lua stack to convert the result");
    return false;
  }
  const bool wasConverting = object.resultConverting;
  object.resultConverting = true;
  const bool ok = ToJsExact(object, env, L, index, result);
  object.resultConverting = wasConverting;
  return ok;
}

// The values from first to the top: the last one, or all as an array.
bool ConvertResults(LuaObject& object, napi_env env, lua_State* L, int first, bool all, napi_value* result) {
  const int top = object.api.lua_gettop(L);
  if (!all) {
    if (top < first) return napi_get_undefined(env, result) == napi_ok;
    return ConvertOne(object, env, L, top, result);
  }
  napi_value array = nullptr;
  if (napi_create_array_with_length(env, static_cast<std::size_t>(top - first + 1), &array) != napi_ok) {
    return false;
  }
  for (int i = first; i <= top; ++i) {
    napi_value value = nullptr;
    if (!ConvertOne(object, env, L, i, &value) ||
        napi_set_element(env, array, static_cast<std::uint32_t>(i - first), value) != napi_ok) {
      return false;
    }
  }
  *result = array;
  return true;
}

// Runs body(run, L, &result) inside the object's run scope, the stack set
// back after it; the cause of this object's errors is forgotten when its
// outermost run ends.
template <typename Body>
napi_value InScope(LuaObject& object, napi_env env, Body body) {
  napi_value result = nullptr;
  bool ok = false;
  {
    // The time limit counts the wait for the lock, as a dostring's does.
    const LimitSettings& settings = object.limits.requested;
    const RunScope run(object, env, LockWaitFor(env, settings, LimitClock::now()));
    if (!run.locked()) {
      char buffer[96];
      napi_throw_error(
          env, nullptr,
          LockFailureMessage(settings, run.outcome() == LockOutcome::kPastDeadline, buffer, sizeof buffer));
      return nullptr;
    }
    ReleaseQueuedHandles(object);
    lua_State* const L = object.state();
    const int top = object.api.lua_gettop(L);
    ok = body(run, L, &result);
    object.api.lua_settop(L, top);
    if (object.activeRuns == 1) ForgetCause(env, *object.interop);
  }
  if (object.hosted != nullptr) object.hosted->ReportMemory();
  return ok ? result : nullptr;
}

// Plans values, with this object's scripts refused while JavaScript that
// the planning sets off (getters) runs.
template <typename Planning>
bool PlanValues(LuaObject& object, Planning planning) {
  const bool wasConverting = object.resultConverting;
  object.resultConverting = true;
  const bool ok = planning();
  object.resultConverting = wasConverting;
  return ok;
}

// --- reading the arguments ----------------------------------------------------

bool TypeOf(napi_env env, napi_value value, napi_valuetype* type) {
  return napi_typeof(env, value, type) == napi_ok;
}

bool StringArgument(napi_env env, napi_value value, std::string* text) {
  napi_valuetype type = napi_undefined;
  if (!TypeOf(env, value, &type) || type != napi_string) return false;
  std::size_t length = 0;
  if (napi_get_value_string_utf8(env, value, nullptr, 0, &length) != napi_ok) return false;
  text->assign(length, '\0');
  return napi_get_value_string_utf8(env, value, &(*text)[0], length + 1, &length) == napi_ok;
}

// A string's UTF-8 bytes, or the bytes of an ArrayBuffer or of any view.
bool CodeArgument(napi_env env, napi_value value, std::string* code) {
  if (StringArgument(env, value, code)) return true;
  void* data = nullptr;
  std::size_t length = 0;
  bool is = false;
  if (napi_is_arraybuffer(env, value, &is) == napi_ok && is) {
    if (napi_get_arraybuffer_info(env, value, &data, &length) != napi_ok) return false;
  } else if (napi_is_typedarray(env, value, &is) == napi_ok && is) {
    napi_typedarray_type type;
    std::size_t elements = 0;
    napi_value buffer = nullptr;
    std::size_t offset = 0;
    if (napi_get_typedarray_info(env, value, &type, &elements, &data, &buffer, &offset) != napi_ok)
      return false;
    static const std::size_t kSizes[] = {1, 1, 1, 2, 2, 4, 4, 4, 8, 8, 8};
    length = elements * (static_cast<std::size_t>(type) < 11 ? kSizes[type] : 1);
  } else if (napi_is_dataview(env, value, &is) == napi_ok && is) {
    napi_value buffer = nullptr;
    std::size_t offset = 0;
    if (napi_get_dataview_info(env, value, &length, &data, &buffer, &offset) != napi_ok) return false;
  } else {
    return false;
  }
  code->assign(static_cast<const char*>(data), length);
  return true;
}

// { name } of run's options: undefined, or an object whose name is
// undefined or a string.
bool ChunkNameArgument(napi_env env, const Napi::CallbackInfo& info, std::string* name) {
  *name = kDefaultChunkName;
  if (info.Length() < 2) return true;
  napi_valuetype type = napi_undefined;
  if (!TypeOf(env, info[1], &type)) return false;
  if (type == napi_undefined) return true;
  if (type != napi_object) return false;
  napi_value value = nullptr;
  if (napi_get_named_property(env, info[1], "name", &value) != napi_ok || !TypeOf(env, value, &type))
    return false;
  if (type == napi_undefined) return true;
  return StringArgument(env, value, name);
}

// call's first argument: a global's name, or a handle of this object's state.
bool TargetArgument(LuaObject& object, napi_env env, const char* method, napi_value value, std::string* name,
                    CallTarget* target) {
  napi_valuetype type = napi_undefined;
  if (!TypeOf(env, value, &type)) return false;
  if (type == napi_string) {
    if (!StringArgument(env, value, name)) return false;
    target->name = name->data();
    target->nameLength = name->size();
    return true;
  }
  void* wrapped = nullptr;
  const LuaFunctionHandle* handle = nullptr;
  if (type == napi_function && napi_unwrap(env, value, &wrapped) == napi_ok) {
    handle = FindFunctionHandle(env, wrapped);
  }
  if (handle == nullptr) {
    ThrowTypeError(env, method, "the function must be a global's name or a Lua function handle");
    return false;
  }
  if (LiveObjectOf(*handle) == nullptr) {
    napi_throw_error(env, nullptr, kStateClosed);
    return false;
  }
  if (!HandleReferenceFor(*handle, object, &target->reference)) {
    ThrowTypeError(env, method, "the Lua function handle belongs to another Lua object");
    return false;
  }
  return true;
}

}  // namespace

napi_value InvokeLua(LuaObject& object, napi_env env, const char* method, const CallTarget& target,
                     const napi_value* args, std::size_t argc, bool all) {
  if (!Admitted(object, env, method) || !LimitsValid(object, env, method)) return nullptr;
  return InScope(object, env, [&](const RunScope& run, lua_State* L, napi_value* result) {
    ValuePlan plan(object, env);
    if (target.name != nullptr) {
      plan.AddBytes(target.name, target.nameLength);
      plan.LookUpFirstAsGlobal();
    } else {
      plan.AddFunctionReference(target.reference);
    }
    const bool planned = PlanValues(object, [&] {
      for (std::size_t i = 0; i < argc; ++i) {
        if (!plan.Add(args[i], "args", static_cast<int>(i))) return false;
      }
      return true;
    });
    if (!planned) return false;
    int status = 0;
    int first = 0;
    {
      const LimitedStretch stretch(run);
      const int handler = PushHandler(object, L);
      first = object.api.lua_gettop(L) + 1;
      status = PushPlan(L, plan, handler);
      if (status == 0)
        status = object.api.lua_pcall(L, static_cast<int>(argc), all ? LUA_MULTRET : 1, handler);
      if (status != 0) ReportStopAsTheError(object, L);
    }
    if (status != 0) {
      ThrowLuaError(object, env, L);
      return false;
    }
    return ConvertResults(object, env, L, first, all, result);
  });
}

Napi::Value LuaObject::Set(const Napi::CallbackInfo& info) {
  const napi_env env = info.Env();
  if (!Admitted(*this, env, "set")) return Napi::Value();
  std::string name;
  if (info.Length() != 2 || !StringArgument(env, info[0], &name)) {
    ThrowTypeError(env, "set", "takes a global's name (a string) and a value");
    return Napi::Value();
  }
  if (!LimitsValid(*this, env, "set")) return Napi::Value();
  napi_value done = InScope(*this, env, [&](const RunScope& run, lua_State* L, napi_value* result) {
    ValuePlan plan(*this, env);
    plan.AddBytes(name.data(), name.size());
    if (!PlanValues(*this, [&] { return plan.Add(info[1], name.c_str()); })) return false;
    plan.AssignToGlobal();
    if (!PushPlanOrThrow(*this, env, run, L, plan)) return false;
    return napi_get_undefined(env, result) == napi_ok;
  });
  return done != nullptr ? Napi::Value(env, done) : Napi::Value();
}

Napi::Value LuaObject::Get(const Napi::CallbackInfo& info) {
  const napi_env env = info.Env();
  if (!Admitted(*this, env, "get")) return Napi::Value();
  std::string name;
  if (info.Length() != 1 || !StringArgument(env, info[0], &name)) {
    ThrowTypeError(env, "get", "takes a global's name (a string)");
    return Napi::Value();
  }
  if (!LimitsValid(*this, env, "get")) return Napi::Value();
  napi_value value = InScope(*this, env, [&](const RunScope& run, lua_State* L, napi_value* result) {
    ValuePlan plan(*this, env);
    plan.AddBytes(name.data(), name.size());
    plan.LookUpFirstAsGlobal();
    if (!PushPlanOrThrow(*this, env, run, L, plan)) return false;
    return ConvertOne(*this, env, L, -1, result);
  });
  return value != nullptr ? Napi::Value(env, value) : Napi::Value();
}

Napi::Value LuaObject::Run(const Napi::CallbackInfo& info) {
  const napi_env env = info.Env();
  if (!Admitted(*this, env, "run")) return Napi::Value();
  std::string code;
  std::string chunkName;
  if (info.Length() < 1 || info.Length() > 2 || !CodeArgument(env, info[0], &code)) {
    ThrowTypeError(env, "run", "takes the code (a string, an ArrayBuffer or a view of one) and { name }");
    return Napi::Value();
  }
  if (!ChunkNameArgument(env, info, &chunkName)) {
    ClearPending(env);
    ThrowTypeError(env, "run", "the options must be undefined or { name } with a string name");
    return Napi::Value();
  }
  if (!LimitsValid(*this, env, "run")) return Napi::Value();
  napi_value value = InScope(*this, env, [&](const RunScope& run, lua_State* L, napi_value* result) {
    int status = 0;
    int first = 0;
    {
      const LimitedStretch stretch(run);
      const int handler = PushHandler(*this, L);
      first = api.lua_gettop(L) + 1;
      status = interop->api.luaL_loadbuffer(L, code.data(), code.size(), chunkName.c_str());
      if (status == 0) status = api.lua_pcall(L, 0, 1, handler);
      if (status != 0) ReportStopAsTheError(*this, L);
    }
    if (status != 0) {
      ThrowLuaError(*this, env, L);
      return false;
    }
    return ConvertResults(*this, env, L, first, false, result);
  });
  return value != nullptr ? Napi::Value(env, value) : Napi::Value();
}

namespace {

Napi::Value CallMethod(LuaObject& object, const Napi::CallbackInfo& info, const char* method, bool all) {
  const napi_env env = info.Env();
  if (!Admitted(object, env, method)) return Napi::Value();
  if (info.Length() < 1) {
    ThrowTypeError(env, method, "takes a global's name or a Lua function handle, then the arguments");
    return Napi::Value();
  }
  std::string name;
  CallTarget target;
  if (!TargetArgument(object, env, method, info[0], &name, &target)) return Napi::Value();
  std::vector<napi_value> args;
  for (std::size_t i = 1; i < info.Length(); ++i) args.push_back(info[i]);
  napi_value result = InvokeLua(object, env, method, target, args.data(), args.size(), all);
  return result != nullptr ? Napi::Value(env, result) : Napi::Value();
}

}  // namespace

Napi::Value LuaObject::Call(const Napi::CallbackInfo& info) {
  return CallMethod(*this, info, "call", false);
}

Napi::Value LuaObject::CallAll(const Napi::CallbackInfo& info) {
  return CallMethod(*this, info, "callAll", true);
}

}  // namespace luahost
