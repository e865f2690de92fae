// The limits that a LuaObject's own properties `timeLimit` (milliseconds) and
// `memoryLimit` (bytes) put on its runs, and the end of a run whose
// environment is being torn down (a Worker terminated). Both stops ride on one
// count hook per state, armed by the watchdog (run_watchdog.h) only when a run
// has something to be told. The memory limit is kept by the state's own
// allocator (state_allocator.h), which counts every byte the state holds.
#ifndef LUAHOST_RUN_LIMITS_H_
#define LUAHOST_RUN_LIMITS_H_

#include <node_api.h>

#include <cstddef>

#include "runtime/lua_api.h"
#include "state/run_watchdog.h"

namespace luahost {

class LuaObject;

// What was last assigned to one of the two properties: a limit (0 is none),
// or a value that the next dostring refuses.
struct RequestedLimit {
  double value = 0;
  bool invalid = false;
};

// timeLimit in milliseconds, memoryLimit in bytes.
struct LimitSettings {
  RequestedLimit timeLimit;
  RequestedLimit memoryLimit;
};

// What the object's properties ask of its runs, and the watch of the run in
// progress. What belongs to the state (the count of its memory) is the
// state's allocator's.
struct RunLimits {
  LimitSettings requested;
  napi_ref assignedValues = nullptr;  // what the properties read back
  RunWatch watch;
  bool watched = false;  // the watch is registered: a run of this object is in progress
};

// Defines `timeLimit` and `memoryLimit` on a new LuaObject: own accessor
// properties, so that a dostring reads the limits from the object's record,
// at no cost when none is set. Setting undefined lifts a limit.
napi_status DefineLimitProperties(napi_env env, napi_value wrapper, LuaObject* object);
// With the object's record.
void ForgetAssignedLimits(napi_env env, RunLimits& limits);

// Keeps the new state's `error` for the hook, before any script can replace it.
void KeepErrorFunction(const LuaApi& api, lua_State* L);

// Puts luahost's guards in place of the new state's debug.sethook and
// debug.getregistry, where the table has them: while luahost's hook watches a
// run (a time limit, a Worker), a hook of the script's would replace it, and
// a hook function that never returns runs with hooks off, where nothing can
// stop it. The stock functions are kept in the registry, which the guard of
// debug.getregistry keeps out of reach in the same runs.
void GuardHookFunctions(const LuaApi& api, lua_State* L);

// Gives coroutine co of the object's state luahost's hook, as the coroutines
// made in a watched run have it, when a run of the object is watched and co
// lacks it (made in an earlier run without a limit, say). Raises nothing.
void WatchResumedCoroutine(LuaObject& object, lua_State* co) noexcept;

// The main thread's environment ends only with the process; any other (a
// Worker's) can end while a script runs or waits for the lock.
bool CanEndUnderARun(napi_env env);
// True once an environment is being torn down. On the environment's thread.
bool EnvironmentEnding(napi_env env);

// How a run of object in env waits for the script lock: its time limit
// counts the wait from start.
struct LockWait;
LockWait LockWaitFor(napi_env env, const LimitSettings& settings, LimitClock::time_point start);
// The message of a run that never got the lock, for its report.
const char* LockFailureMessage(const LimitSettings& settings, bool pastDeadline, char* buffer,
                               std::size_t size);

// False when a property holds anything but a positive number or undefined.
bool LimitsAreValid(const LimitSettings& settings);

// False when a limit is set that the runtime lacks the exports to keep: a run
// under it would go unlimited, so it is refused instead.
bool LimitsAreEnforceable(const LimitSettings& settings, const OptionalLuaApi& optional);

// Around the locked stretch of a run, under the script lock. The outermost
// run of an object sets its limits and deadline; a nested run of the same
// object keeps them. A run nested in another object's run ends no later than
// that one's deadline. `outer` is the object of the enclosing run, if any.
// `start` is when the run began to wait for the lock.
void BeginRunLimits(LuaObject& object, napi_env env, const LimitSettings& settings,
                    LimitClock::time_point start, bool outermost, const LuaObject* outer) noexcept;
void EndRunLimits(LuaObject& object, bool outermost) noexcept;

// After a failed run of the object, with its error value at the top: a run
// that the time limit or the environment's end stopped reports that, whatever
// error the stop turned into on its way out (a memory error of a refused
// allocation, "error in error handling", an error in __gc). Needs the scope.
void ReportStopAsTheError(LuaObject& object, lua_State* L) noexcept;

// Around the closing of the object's state (its shutdown chunk and the
// finalizers of lua_close), under the closing scope: a close runs under the
// object's time limit, counted from its start, and under a limit already
// reached when the environment is ending. `outer` as for BeginRunLimits.
void BeginCloseLimits(LuaObject& object, napi_env env, const LuaObject* outer) noexcept;
// After lua_close: nothing of the state is touched.
void EndCloseLimits(LuaObject& object) noexcept;

}  // namespace luahost

#endif  // LUAHOST_RUN_LIMITS_H_
