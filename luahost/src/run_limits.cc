#include "run_limits.h"

#include <cstdint>
#include <cstdio>

#include "host_helpers.h"
#include "lua_object.h"
#include "run_scope.h"
#include "runtime_library.h"

namespace luahost {

namespace {

constexpr std::size_t kUnlimited = static_cast<std::size_t>(-1);

// Coroutines cannot be reached from outside (Lua has no list of them), so each
// carries a count hook of its own, given to it by the call hook that it
// inherits from the main thread when created. This period keeps the checks
// (a clock read, now and then a Node-API call) far below a percent.
constexpr int kCoroutineHookPeriod = 10000;

// --- reading the settings ----------------------------------------------------

constexpr double kNoLimitFrom = 1e12;  // ms: 31 years; bytes: a terabyte
constexpr const char* kLimitNames[] = {"timeLimit", "memoryLimit"};

// What an assignment holds for the next dostring: a positive number is a
// limit (a huge or infinite one is none), undefined is none, and anything
// else makes the next dostring refuse.
RequestedLimit Parse(napi_env env, napi_value value) {
  RequestedLimit requested;
  napi_valuetype type = napi_undefined;
  if (napi_typeof(env, value, &type) != napi_ok) {
    requested.invalid = true;
  } else if (type != napi_undefined) {
    double number = 0;
    requested.invalid = type != napi_number || napi_get_value_double(env, value, &number) != napi_ok ||
                        !(number > 0);  // NaN too
    // A deadline that far would overflow the clock.
    if (!requested.invalid && number < kNoLimitFrom) requested.value = number;
  }
  return requested;
}

enum LimitProperty : std::uint32_t { kTimeLimitProperty, kMemoryLimitProperty };

RequestedLimit& Requested(LuaObject& object, LimitProperty property) {
  LimitSettings& settings = object.limits.requested;
  return property == kTimeLimitProperty ? settings.timeLimit : settings.memoryLimit;
}

// The value as assigned is kept in a plain object of the LuaObject's own, so
// that reading the property gives back exactly what was written. The
// accessors' data is the LuaObject, which lives as long as its wrapper.
template <LimitProperty property>
napi_value GetLimit(napi_env env, napi_callback_info info) {
  void* data = nullptr;
  napi_value result = nullptr;
  napi_get_undefined(env, &result);
  if (napi_get_cb_info(env, info, nullptr, nullptr, nullptr, &data) != napi_ok) return result;
  const napi_ref stored = static_cast<LuaObject*>(data)->limits.assignedValues;
  napi_value values = nullptr;
  if (stored != nullptr && napi_get_reference_value(env, stored, &values) == napi_ok) {
    napi_get_named_property(env, values, kLimitNames[property], &result);
  }
  return result;
}

napi_status KeepAssigned(napi_env env, LuaObject& object, LimitProperty property, napi_value value) {
  napi_ref& stored = object.limits.assignedValues;
  napi_value values = nullptr;
  napi_status status = napi_ok;
  if (stored == nullptr) {
    status = napi_create_object(env, &values);
    if (status == napi_ok) status = napi_create_reference(env, values, 1, &stored);
  } else {
    status = napi_get_reference_value(env, stored, &values);
  }
  return status == napi_ok ? napi_set_named_property(env, values, kLimitNames[property], value) : status;
}

template <LimitProperty property>
napi_value SetLimit(napi_env env, napi_callback_info info) {
  std::size_t argc = 1;
  napi_value value = nullptr;
  void* data = nullptr;
  if (napi_get_cb_info(env, info, &argc, &value, nullptr, &data) != napi_ok) return nullptr;
  if (argc < 1) napi_get_undefined(env, &value);
  LuaObject& object = *static_cast<LuaObject*>(data);
  Requested(object, property) = Parse(env, value);
  KeepAssigned(env, object, property, value);
  return nullptr;
}

// --- the environment ---------------------------------------------------------

using DefaultLoop = uv_loop_s* (*)();

uv_loop_s* MainLoop() {
  const auto defaultLoop = reinterpret_cast<DefaultLoop>(FindHostExport("uv_default_loop"));
  return defaultLoop != nullptr ? defaultLoop() : nullptr;
}

// The main thread's environment ends only with the process, which takes a
// running script with it; any other (a Worker's) can end while a script runs.
// Where the host's loop cannot be told, every environment is watched.
bool CanEndUnderARun(napi_env env) {
  static uv_loop_s* const mainLoop = MainLoop();
  uv_loop_s* loop = nullptr;
  return mainLoop == nullptr || napi_get_uv_event_loop(env, &loop) != napi_ok || loop != mainLoop;
}

// An environment that is being torn down refuses to run JavaScript, and
// Node-API functions that could run it say so before they do anything.
bool EnvironmentEnding(napi_env env) {
  napi_handle_scope scope = nullptr;
  if (napi_open_handle_scope(env, &scope) != napi_ok) return false;
  napi_value value = nullptr;
  napi_value coerced = nullptr;
  const bool ending = napi_get_boolean(env, false, &value) == napi_ok &&
                      napi_coerce_to_bool(env, value, &coerced) != napi_ok;
  napi_close_handle_scope(env, scope);
  return ending;
}

// --- the hook ----------------------------------------------------------------

constexpr const char* kErrorKey = "luahost.error";

// Raised from the hook through the state's own `error`, kept from before any
// script ran, so that the message names the line that was running (in a hook,
// luaL_error would name its caller's). An error that the script catches is
// raised again at its next instruction: the thread stays armed for every one.
void Raise(const LuaApi& api, lua_State* L, const char* message) {
  api.lua_getfield(L, LUA_REGISTRYINDEX, kErrorKey);
  if (api.lua_type(L, -1) == LUA_TFUNCTION) {
    api.lua_pushstring(L, message);
    api.lua_pushinteger(L, 1);
    api.lua_call(L, 2, 0);
  }
  api.luaL_error(L, "%s", message);
}

void RaiseTimeLimit(const LuaApi& api, lua_State* L, double limitMs) {
  char message[96];
  std::snprintf(message, sizeof message, "time limit of %g ms exceeded", limitMs);
  Raise(api, L, message);
}

void RaiseTeardown(const LuaApi& api, lua_State* L) {
  Raise(api, L, "script stopped: its JavaScript environment is shutting down");
}

bool PastDeadline(const RunWatch& watch) {
  return watch.hasDeadline && LimitClock::now() >= watch.deadline;
}

// Raises when the run must stop, after arming the thread for every instruction.
void StopIfDue(const LuaObject& object, lua_State* L, bool onMainThread) {
  const RunWatch& watch = object.limits.watch;
  const bool late = PastDeadline(watch);
  if (!late && !(watch.watchesTeardown && EnvironmentEnding(watch.env))) return;
  if (!onMainThread) watch.setHook(L, LimitHook, LUA_MASKCOUNT, 1);
  if (late) RaiseTimeLimit(object.api, L, watch.timeLimitMs);
  RaiseTeardown(object.api, L);
}

// --- the memory budget -------------------------------------------------------

void* BudgetedAllocate(void* data, void* block, std::size_t oldSize, std::size_t newSize) {
  MemoryBudget& budget = *static_cast<MemoryBudget*>(data);
  const std::size_t held = block != nullptr ? oldSize : 0;
  // Only growth is refused: Lua counts on shrinking and freeing to succeed.
  if (newSize > held) {
    const std::size_t room = budget.used < budget.limit ? budget.limit - budget.used : 0;
    if (newSize - held > room) {
      budget.refused = true;
      return nullptr;
    }
  }
  void* result = budget.allocate(budget.allocateData, block, oldSize, newSize);
  if (result != nullptr || newSize == 0) {
    budget.used = (budget.used > held ? budget.used - held : 0) + newSize;
  }
  return result;
}

// Starts counting with what the state holds now, as Lua itself counts it.
void InstallBudget(const OptionalLuaApi& optional, lua_State* L, MemoryBudget& budget) {
  const int kilobytes = optional.lua_gc(L, LUA_GCCOUNT, 0);
  const int bytes = optional.lua_gc(L, LUA_GCCOUNTB, 0);
  budget.used = static_cast<std::size_t>(kilobytes) * 1024 + static_cast<std::size_t>(bytes);
  budget.allocate = optional.lua_getallocf(L, &budget.allocateData);
  optional.lua_setallocf(L, BudgetedAllocate, &budget);
  budget.installed = true;
}

std::size_t BytesOf(double limit) {
  if (limit <= 0 || limit >= static_cast<double>(kUnlimited)) return kUnlimited;
  return static_cast<std::size_t>(limit);
}

void ApplyMemoryLimit(LuaObject& object, double memoryLimit) {
  const OptionalLuaApi& optional = object.optional;
  MemoryBudget& budget = object.limits.memory;
  const bool canCount = optional.lua_getallocf != nullptr && optional.lua_setallocf != nullptr &&
                        optional.lua_gc != nullptr;
  if (!canCount) return;
  if (!budget.installed && memoryLimit > 0) InstallBudget(optional, object.state, budget);
  budget.limit = BytesOf(memoryLimit);
  // Garbage counts until it is collected, which Lua 5.1 puts off while memory
  // grows: garbage left by a run without the limit must not fail this one.
  if (budget.used > budget.limit) CollectGarbageProtected(object.api, object.state);
}

// --- the run's watch ---------------------------------------------------------

// Fills the watch of an outermost run; false when it has nothing to watch.
bool PrepareWatch(LuaObject& object, napi_env env, double timeLimitMs, const LuaObject* outer) {
  RunWatch& watch = object.limits.watch;
  watch.setHook = object.optional.lua_sethook;
  watch.state = object.state;
  watch.env = env;
  watch.watchesTeardown = CanEndUnderARun(env);
  watch.hasDeadline = timeLimitMs > 0;
  if (watch.hasDeadline) {
    const auto span = std::chrono::duration<double, std::milli>(timeLimitMs);
    watch.deadline = LimitClock::now() + std::chrono::duration_cast<LimitClock::duration>(span);
    watch.timeLimitMs = timeLimitMs;
  }
  const RunWatch* enclosing = outer != nullptr && outer->limits.watched ? &outer->limits.watch : nullptr;
  if (enclosing != nullptr && enclosing->hasDeadline &&
      (!watch.hasDeadline || enclosing->deadline < watch.deadline)) {
    watch.hasDeadline = true;
    watch.deadline = enclosing->deadline;
    watch.timeLimitMs = enclosing->timeLimitMs;
  }
  return watch.setHook != nullptr && (watch.hasDeadline || watch.watchesTeardown);
}

}  // namespace

void LimitHook(lua_State* L, lua_Debug* ar) {
  const RunScope* run = RunScope::Current();
  if (run == nullptr) return;
  const LuaObject* object = &run->object();
  if (!object->limits.watched) return;
  const RunWatch& watch = object->limits.watch;
  const bool onMainThread = L == object->state;
  if (ar->event == LUA_HOOKCALL) {
    // A coroutine's first call: from now on it counts for itself.
    if (!onMainThread) watch.setHook(L, LimitHook, LUA_MASKCOUNT, kCoroutineHookPeriod);
    return;
  }
  StopIfDue(*object, L, onMainThread);
  if (onMainThread) {
    SetMainHook(watch, LUA_MASKCALL, 0);
  } else {
    watch.setHook(L, LimitHook, LUA_MASKCOUNT, kCoroutineHookPeriod);
  }
}

void KeepErrorFunction(const LuaApi& api, lua_State* L) {
  const int top = api.lua_gettop(L);
  if (api.luaL_loadstring(L, "local registry, key, raise = ... registry[key] = raise") == 0) {
    api.lua_pushvalue(L, LUA_REGISTRYINDEX);
    api.lua_pushstring(L, kErrorKey);
    api.lua_getfield(L, LUA_GLOBALSINDEX, "error");
    api.lua_pcall(L, 3, 0, 0);
  }
  api.lua_settop(L, top);
}

napi_status DefineLimitProperties(napi_env env, napi_value wrapper, LuaObject* object) {
  // Neither deleted nor redefined (napi_default): the object's own, for as
  // long as it lives, so that no assignment can miss the record.
  const napi_property_descriptor descriptors[] = {
      {kLimitNames[kTimeLimitProperty], nullptr, nullptr, GetLimit<kTimeLimitProperty>,
       SetLimit<kTimeLimitProperty>, nullptr, napi_default, object},
      {kLimitNames[kMemoryLimitProperty], nullptr, nullptr, GetLimit<kMemoryLimitProperty>,
       SetLimit<kMemoryLimitProperty>, nullptr, napi_default, object},
  };
  return napi_define_properties(env, wrapper, 2, descriptors);
}

void ForgetAssignedLimits(napi_env env, RunLimits& limits) {
  if (limits.assignedValues != nullptr) napi_delete_reference(env, limits.assignedValues);
  limits.assignedValues = nullptr;
}

bool LimitsAreValid(const LimitSettings& settings) {
  return !settings.timeLimit.invalid && !settings.memoryLimit.invalid;
}

bool LimitsAreEnforceable(const LimitSettings& settings, const OptionalLuaApi& optional) {
  const bool timeKept = optional.lua_sethook != nullptr;
  const bool memoryKept = optional.lua_getallocf != nullptr && optional.lua_setallocf != nullptr &&
                          optional.lua_gc != nullptr;
  return (settings.timeLimit.value <= 0 || timeKept) && (settings.memoryLimit.value <= 0 || memoryKept);
}

void BeginRunLimits(LuaObject& object, napi_env env, const LimitSettings& settings,
                    bool outermost, const LuaObject* outer) noexcept {
  RunLimits& limits = object.limits;
  if (!outermost) {
    // Put back at the start of every run, in case the script replaced it.
    if (limits.watched) SetMainHook(limits.watch, LUA_MASKCALL, 0);
    return;
  }
  // The common case: no limit, in the main thread, costs one question.
  const bool limited = settings.timeLimit.value > 0 || settings.memoryLimit.value > 0 ||
                       limits.memory.installed || (outer != nullptr && outer->limits.watched);
  if (!limited && !CanEndUnderARun(env)) return;
  limits.watched = PrepareWatch(object, env, settings.timeLimit.value, outer);
  if (limits.watched) WatchRun(&limits.watch);
  ApplyMemoryLimit(object, settings.memoryLimit.value);
}

void EndRunLimits(LuaObject& object, bool outermost) noexcept {
  if (!outermost) return;
  RunLimits& limits = object.limits;
  // Lua 5.1 collects only as allocations grow, which the limit stopped: the
  // garbage of the failed run would keep every later run at the limit. The
  // finalizers that the collection runs are still under the run's limits.
  if (limits.memory.refused) CollectGarbageProtected(object.api, object.state);
  limits.memory.refused = false;
  if (limits.watched) UnwatchRun(&limits.watch);
  limits.watched = false;
  limits.memory.limit = kUnlimited;
}

void ForgetStateLimits(RunLimits& limits) {
  limits.memory = MemoryBudget();
}

}  // namespace luahost
