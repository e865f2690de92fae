#include "state/run_limits.h"

#include <cstdint>
#include <cstdio>
#include <cstring>

#include "object/lua_object.h"
#include "runtime/runtime_library.h"
#include "state/host_helpers.h"
#include "state/registry_keys.h"
#include "state/run_scope.h"

namespace luahost {

namespace {

constexpr std::size_t kUnlimited = static_cast<std::size_t>(-1);
// The largest block that a refusal of growth grants to the hook's error.
constexpr std::size_t kGraceBlockSize = 64 * 1024;

// Coroutines cannot be reached from outside (Lua has no list of them), so each
// carries a count hook of its own, given to it by the call hook that it
// inherits from the main thread when created. This period keeps the checks
// (a clock read, now and then a Node-API call) far below a percent.
constexpr int kCoroutineHookPeriod = 10000;

// The hook of every watched run (below).
void LimitHook(lua_State* L, lua_Debug* ar);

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

}  // namespace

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
  const bool ending =
      napi_get_boolean(env, false, &value) == napi_ok && napi_coerce_to_bool(env, value, &coerced) != napi_ok;
  napi_close_handle_scope(env, scope);
  return ending;
}

namespace {

// --- the hook ----------------------------------------------------------------

// What a handler of a stopped run's error may still do (see Raise).
constexpr int kHandlerHooks = 1000;
constexpr int kHandlerBlocks = 64;

// Raised from the hook through the state's own `error`, kept from before any
// script ran, so that the message names the line that was running (in a hook,
// luaL_error would name its caller's). An error that the script catches is
// raised again at its next instruction: the thread stays armed for every one.
//
// The script's error handlers (an xpcall's, with the core patch that keeps
// hooks on in them) run inside this call, deeper on the C stack than its
// frame, which the watch keeps: there each raise grants a budget of
// instructions and small blocks, so that a handler that makes a traceback or
// sends a report finishes, while one that never ends is raised in again (and
// again, until "error in error handling"). A pcall that catches the error
// unwinds above the frame and gets nothing.
[[gnu::noinline]] void Raise(RunWatch& watch, const LuaApi& api, lua_State* L, const char* message) {
  watch.raiseFrame = reinterpret_cast<std::uintptr_t>(__builtin_frame_address(0));
  watch.handlerHooks = kHandlerHooks;
  watch.handlerBlocks = kHandlerBlocks;
  api.lua_getfield(L, LUA_REGISTRYINDEX, kErrorKey);
  if (api.lua_type(L, -1) == LUA_TFUNCTION) {
    api.lua_pushstring(L, message);
    api.lua_pushinteger(L, 1);
    api.lua_call(L, 2, 0);
  }
  api.luaL_error(L, "%s", message);
}

constexpr const char* kTeardownMessage = "script stopped: its JavaScript environment is shutting down";

const char* TimeLimitMessage(double limitMs, char* buffer, std::size_t size) {
  std::snprintf(buffer, size, "time limit of %g ms exceeded", limitMs);
  return buffer;
}

void RaiseTimeLimit(RunWatch& watch, const LuaApi& api, lua_State* L, double limitMs) {
  char message[96];
  Raise(watch, api, L, TimeLimitMessage(limitMs, message, sizeof message));
}

void RaiseTeardown(RunWatch& watch, const LuaApi& api, lua_State* L) {
  Raise(watch, api, L, kTeardownMessage);
}

// What the hook's first error allocates (the stack that the hook call needs,
// its message, the position, their concatenation), granted once per run past
// the refusal of growth, so that the error names the line; whatever else gets
// them (a C function in progress, a handler) gets a few blocks more.
constexpr int kGraceBlocks = 32;

bool PastDeadline(const RunWatch& watch) {
  return watch.hasDeadline && LimitClock::now() >= watch.deadline;
}

// True in code that runs inside the last Raise (its error's handler): the C
// stack grows down on every platform that luahost is built for, and a
// handler runs several frames of Lua's below the raise (its error function,
// luaG_errormsg, the handler's own interpreter), which the margin asks for.
constexpr std::uintptr_t kHandlerDepth = 256;

[[gnu::noinline]] bool InHandler(const RunWatch& watch) {
  const auto here = reinterpret_cast<std::uintptr_t>(__builtin_frame_address(0));
  return watch.raiseFrame > kHandlerDepth && here < watch.raiseFrame - kHandlerDepth;
}

bool EndingSeen(RunWatch& watch, LimitClock::time_point now) {
  if (watch.stopped == StopReason::kTeardown) return true;
  if (!watch.watchesTeardown || !EnvironmentEnding(watch.env)) return false;
  watch.stopped = StopReason::kTeardown;
  SetHardStop(watch, now + kStopGrace);
  return true;
}

// Raises when the run must stop, after arming the thread for every
// instruction, and from the hard stop on refuses growth; inside the handlers
// of its own error it spends their budget instead (see Raise). False when the
// run goes on unhindered; true where the thread stays armed.
bool StopIfDue(LuaObject& object, lua_State* L, bool onMainThread) {
  RunWatch& watch = object.limits.watch;
  const LimitClock::time_point now = LimitClock::now();
  const bool late = watch.hasDeadline && now >= watch.deadline;
  if (!late && !EndingSeen(watch, now)) return false;
  const bool first = watch.stopped == StopReason::kNone || !watch.stopRaised;
  if (watch.stopped == StopReason::kNone) watch.stopped = StopReason::kTimeLimit;
  if (!first && now < HardStopOf(watch)) return true;
  if (!first && InHandler(watch) && watch.handlerHooks > 0) {
    --watch.handlerHooks;
    return true;
  }
  if (!first) watch.growth.store(kGrowthRefused, std::memory_order_relaxed);
  watch.stopRaised = true;
  if (!onMainThread || !watch.armsHook) watch.setHook(L, LimitHook, LUA_MASKCOUNT, 1);
  if (watch.stopped == StopReason::kTimeLimit) RaiseTimeLimit(watch, object.api, L, watch.timeLimitMs);
  RaiseTeardown(watch, object.api, L);
  return true;
}

// --- the memory limit --------------------------------------------------------

void ApplyMemoryLimit(LuaObject& object, double memoryLimit) {
  StateAllocator& allocator = object.hosted->allocator();
  if (!(memoryLimit > 0) || !allocator.counts()) return;
  if (memoryLimit < static_cast<double>(kUnlimited))
    allocator.SetLimit(static_cast<std::size_t>(memoryLimit));
  // Garbage counts until it is collected, which Lua 5.1 puts off while memory
  // grows: garbage left by a run without the limit must not fail this one.
  if (allocator.OverLimit()) CollectGarbageProtected(object.api, object.state());
}

// --- the run's watch ---------------------------------------------------------

// Fills the watch of an outermost run; false when it has nothing to watch.
LimitClock::time_point DeadlineAfter(LimitClock::time_point start, double timeLimitMs) {
  const auto span = std::chrono::duration<double, std::milli>(timeLimitMs);
  return start + std::chrono::duration_cast<LimitClock::duration>(span);
}

bool PrepareWatch(LuaObject& object, napi_env env, double timeLimitMs, LimitClock::time_point start,
                  const LuaObject* outer) {
  RunWatch& watch = object.limits.watch;
  watch.setHook = object.optional.lua_sethook;
  watch.hook = LimitHook;
  watch.state = object.state();
  watch.env = env;
  watch.armsHook = true;
  watch.stopped = StopReason::kNone;
  watch.graceGiven = false;
  watch.graceBlocks = 0;
  watch.stopRaised = false;
  watch.raiseFrame = 0;
  watch.handlerHooks = 0;
  watch.handlerBlocks = 0;
  watch.watchesTeardown = CanEndUnderARun(env);
  watch.hasDeadline = timeLimitMs > 0;
  if (watch.hasDeadline) {
    watch.deadline = DeadlineAfter(start, timeLimitMs);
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

void LimitHook(lua_State* L, lua_Debug* ar) {
  const RunScope* run = RunScope::Innermost();
  if (run == nullptr) return;
  LuaObject* object = &run->object();
  if (!object->limits.watched) return;
  const RunWatch& watch = object->limits.watch;
  const bool onMainThread = L == object->state();
  if (ar->event == LUA_HOOKCALL) {
    // A coroutine's first call: from now on it counts for itself.
    if (!onMainThread) watch.setHook(L, LimitHook, LUA_MASKCOUNT, kCoroutineHookPeriod);
    return;
  }
  if (StopIfDue(*object, L, onMainThread)) return;
  // A state being closed counts for itself, at the pace it was given.
  if (!watch.armsHook) return;
  if (onMainThread) {
    SetMainHook(watch, LUA_MASKCALL, 0);
  } else {
    watch.setHook(L, LimitHook, LUA_MASKCOUNT, kCoroutineHookPeriod);
  }
}

}  // namespace

void WatchResumedCoroutine(LuaObject& object, lua_State* co) noexcept {
  const RunLimits& limits = object.limits;
  const LuaGetHook getHook = object.optional.lua_gethook;
  if (co == nullptr || co == object.state() || !limits.watched || getHook == nullptr) return;
  if (getHook(co) == LimitHook) return;
  limits.watch.setHook(co, LimitHook, LUA_MASKCOUNT, kCoroutineHookPeriod);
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
  const bool memoryKept =
      optional.lua_getallocf != nullptr && optional.lua_setallocf != nullptr && optional.lua_gc != nullptr;
  return (settings.timeLimit.value <= 0 || timeKept) && (settings.memoryLimit.value <= 0 || memoryKept);
}

void BeginRunLimits(LuaObject& object, napi_env env, const LimitSettings& settings,
                    LimitClock::time_point start, bool outermost, const LuaObject* outer) noexcept {
  RunLimits& limits = object.limits;
  if (!outermost) {
    // Put back at the start of every run, in case the script replaced it.
    if (limits.watched) SetMainHook(limits.watch, LUA_MASKCALL, 0);
    return;
  }
  // The common case: no limit, in the main thread, costs one question.
  const bool limited = settings.timeLimit.value > 0 || settings.memoryLimit.value > 0 ||
                       (outer != nullptr && outer->limits.watched);
  if (!limited && !CanEndUnderARun(env)) return;
  limits.watched = PrepareWatch(object, env, settings.timeLimit.value, start, outer);
  if (limits.watched) {
    WatchRun(&limits.watch);
    object.hosted->allocator().Gate(&limits.watch);
  }
  ApplyMemoryLimit(object, settings.memoryLimit.value);
}

void EndRunLimits(LuaObject& object, bool outermost) noexcept {
  if (!outermost) return;
  RunLimits& limits = object.limits;
  StateAllocator& allocator = object.hosted->allocator();
  // Lua 5.1 collects only as allocations grow, which the limit stopped: the
  // garbage of the failed run would keep every later run at the limit. The
  // finalizers that the collection runs are still under the run's limits.
  if (allocator.TakeRefusal()) CollectGarbageProtected(object.api, object.state());
  allocator.Gate(nullptr);
  if (limits.watched) UnwatchRun(&limits.watch);
  limits.watched = false;
  allocator.LiftLimit();
}

bool GrowthRefusedLate(RunWatch& watch, int state, std::size_t size) noexcept {
  const LimitClock::time_point now = LimitClock::now();
  if (state != kGrowthRefused && now >= HardStopOf(watch)) {
    state = kGrowthRefused;
    watch.growth.store(kGrowthRefused, std::memory_order_relaxed);
  }
  if (state == kGrowthRefused) {
    if (!watch.graceGiven) {
      watch.graceGiven = true;
      watch.graceBlocks = kGraceBlocks;
    }
    if (size > kGraceBlockSize) return true;
    if (watch.graceBlocks > 0) {
      --watch.graceBlocks;
      return false;
    }
    if (watch.handlerBlocks > 0 && InHandler(watch)) {
      --watch.handlerBlocks;
      return false;
    }
    return true;
  }
  // Stopped, in the grace: the clock is read at every growth until the hard stop.
  if (EndingSeen(watch, now) || (watch.hasDeadline && now >= watch.deadline)) return false;
  // The watchdog may have refused growth since: its word stands.
  int checked = kGrowthCheckEnvironment;
  watch.growth.compare_exchange_strong(checked, kGrowthAllowed, std::memory_order_relaxed);
  return checked == kGrowthRefused;
}

// --- the report of a stopped run ---------------------------------------------

namespace {

bool ErrorEndsWith(const LuaApi& api, lua_State* L, const char* message) {
  if (api.lua_type(L, -1) != LUA_TSTRING) return false;
  std::size_t length = 0;
  const char* text = api.lua_tolstring(L, -1, &length);
  const std::size_t wanted = std::strlen(message);
  return text != nullptr && length >= wanted && std::memcmp(text + length - wanted, message, wanted) == 0;
}

StopReason ReasonOf(const RunWatch& watch) {
  if (watch.stopped != StopReason::kNone) return watch.stopped;
  // The watchdog refused growth: the allocation that failed was the stop.
  if (watch.growth.load(std::memory_order_relaxed) != kGrowthRefused) return StopReason::kNone;
  return PastDeadline(watch) ? StopReason::kTimeLimit : StopReason::kTeardown;
}

}  // namespace

void ReportStopAsTheError(LuaObject& object, lua_State* L) noexcept {
  RunLimits& limits = object.limits;
  RunScope* const run = RunScope::Current();
  if (!limits.watched || run == nullptr) return;
  const StopReason reason = ReasonOf(limits.watch);
  if (reason == StopReason::kNone) return;
  char buffer[96];
  const char* message = reason == StopReason::kTimeLimit
                            ? TimeLimitMessage(limits.watch.timeLimitMs, buffer, sizeof buffer)
                            : kTeardownMessage;
  // The hook's own error names the line that was running: it stays.
  const LuaApi& api = object.api;
  if (ErrorEndsWith(api, L, message)) return;
  // luahost's own text, which runs no script code, is let through the gate.
  StateAllocator& allocator = object.hosted->allocator();
  allocator.Gate(nullptr);
  if (PushTextProtected(*run, L, message, std::strlen(message))) {
    api.lua_remove(L, -2);
  } else {
    api.lua_settop(L, -2);
  }
  allocator.Gate(&limits.watch);
}

// --- waiting for the lock ----------------------------------------------------

LockWait LockWaitFor(napi_env env, const LimitSettings& settings, LimitClock::time_point start) {
  LockWait wait;
  wait.start = start;
  if (settings.timeLimit.value > 0) {
    wait.bounded = true;
    wait.deadline = DeadlineAfter(start, settings.timeLimit.value);
  }
  if (CanEndUnderARun(env)) wait.endingEnv = env;
  return wait;
}

const char* LockFailureMessage(const LimitSettings& settings, bool pastDeadline, char* buffer,
                               std::size_t size) {
  return pastDeadline ? TimeLimitMessage(settings.timeLimit.value, buffer, size) : kTeardownMessage;
}

// --- the guards of the debug library -----------------------------------------

namespace {

// Calls the stock function kept under key with the guard's arguments, in a
// run that luahost's hook does not watch; refuses in one that it does.
int CallStock(lua_State* L, const char* key, const char* name) {
  const RunScope* const scope = RunScope::Innermost();
  if (scope == nullptr) return 0;
  const LuaApi& api = scope->api();
  if (scope->object().limits.watched) {
    return api.luaL_error(L, "debug.%s is not available in a run with a time limit or in a Worker", name);
  }
  const int count = api.lua_gettop(L);
  api.lua_getfield(L, LUA_REGISTRYINDEX, key);
  for (int i = 1; i <= count; ++i) api.lua_pushvalue(L, i);
  if (api.lua_pcall(L, count, LUA_MULTRET, 0) != 0) {
    // The stock function named this guard's frame, which has no line: its
    // error is raised again at the script's, as its own call would have been.
    api.lua_getfield(L, LUA_REGISTRYINDEX, kErrorKey);
    api.lua_pushvalue(L, -2);
    api.lua_pushinteger(L, 2);
    api.lua_call(L, 2, 0);
  }
  return api.lua_gettop(L) - count;
}

int GuardedSetHook(lua_State* L) {
  return CallStock(L, kStockSetHookKey, "sethook");
}

int GuardedGetRegistry(lua_State* L) {
  return CallStock(L, kStockGetRegistryKey, "getregistry");
}

const luaL_Reg kSetHookGuard[] = {{"sethook", GuardedSetHook}, {nullptr, nullptr}};
const luaL_Reg kGetRegistryGuard[] = {{"getregistry", GuardedGetRegistry}, {nullptr, nullptr}};

// Only what the table holds is guarded: a runtime that leaves a function out
// (a sandbox, say) does not get it back.
constexpr const char* kKeepStockHookFunctions =
    "local registry, debug, setKey, getKey = ... "
    "if type(debug) ~= 'table' then return false, false end "
    "local sethook, getregistry = rawget(debug, 'sethook'), rawget(debug, 'getregistry') "
    "registry[setKey], registry[getKey] = sethook, getregistry "
    "return sethook ~= nil, getregistry ~= nil";

}  // namespace

void GuardHookFunctions(const LuaApi& api, lua_State* L) {
  const int top = api.lua_gettop(L);
  if (api.luaL_loadstring(L, kKeepStockHookFunctions) != 0) return api.lua_settop(L, top);
  api.lua_pushvalue(L, LUA_REGISTRYINDEX);
  api.lua_getfield(L, LUA_GLOBALSINDEX, "debug");
  api.lua_pushstring(L, kStockSetHookKey);
  api.lua_pushstring(L, kStockGetRegistryKey);
  if (api.lua_pcall(L, 4, 2, 0) == 0) {
    const bool hasSetHook = api.lua_toboolean(L, -2) != 0;
    const bool hasGetRegistry = api.lua_toboolean(L, -1) != 0;
    api.lua_getfield(L, LUA_GLOBALSINDEX, "debug");
    if (hasSetHook) api.luaL_register(L, nullptr, kSetHookGuard);
    if (hasGetRegistry) api.luaL_register(L, nullptr, kGetRegistryGuard);
  }
  api.lua_settop(L, top);
}

// --- closing a state ---------------------------------------------------------

namespace {

// The hook of a state being closed counts for itself, this often: the pace
// costs nothing that matters to a close and ends a finalizer within microseconds.
constexpr int kClosingHookPeriod = 1000;

}  // namespace

void BeginCloseLimits(LuaObject& object, napi_env env, const LuaObject* outer) noexcept {
  RunLimits& limits = object.limits;
  if (object.optional.lua_sethook == nullptr || limits.watched) return;
  const bool ending = EnvironmentEnding(env);
  const double timeLimitMs = limits.requested.timeLimit.invalid ? 0 : limits.requested.timeLimit.value;
  const bool enclosed = outer != nullptr && outer->limits.watched && outer->limits.watch.hasDeadline;
  if (!ending && !(timeLimitMs > 0) && !enclosed) return;
  RunWatch& watch = limits.watch;
  PrepareWatch(object, env, timeLimitMs, LimitClock::now(), outer);
  watch.armsHook = false;
  watch.watchesTeardown = watch.watchesTeardown || ending;
  limits.watched = true;
  WatchRun(&watch);
  object.hosted->allocator().Gate(&watch);
  // An environment that is ending has no time for the script's finalizers:
  // each stops at its first instruction, and nothing grows.
  if (ending) {
    watch.stopped = StopReason::kTeardown;
    watch.stopRaised = true;
    SetHardStop(watch, LimitClock::now());
    watch.growth.store(kGrowthRefused, std::memory_order_relaxed);
  }
  watch.setHook(object.state(), LimitHook, LUA_MASKCOUNT, ending ? 1 : kClosingHookPeriod);
}

void EndCloseLimits(LuaObject& object) noexcept {
  RunLimits& limits = object.limits;
  if (!limits.watched) return;
  object.hosted->allocator().Gate(nullptr);
  UnwatchRun(&limits.watch);
  limits.watched = false;
}

}  // namespace luahost
