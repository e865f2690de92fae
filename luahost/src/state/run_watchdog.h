// The watchdog: one thread for the whole process that arms the count hook of a
// running script when the script has something to be told. Keeping the hook
// off until then is what makes a limit cost nothing while a script runs: a
// count hook that Lua checks at every instruction would slow a tight loop by
// several percent. lua_sethook is made to be called from outside the running
// thread (Lua's own interpreter calls it from a signal handler), and the hook
// it arms then runs on the script's own thread, where it may use Node-API.
#ifndef LUAHOST_RUN_WATCHDOG_H_
#define LUAHOST_RUN_WATCHDOG_H_

#include <node_api.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>

#include "runtime/lua_api.h"

namespace luahost {

using LimitClock = std::chrono::steady_clock;

// What the state's allocator (state_allocator.h) does with growth while a run is
// watched: allow it, look first whether the environment is ending (the
// watchdog's periodic word, as for the hook), or refuse it, once the run is past
// its deadline or its environment is ending. A C function that allocates as it
// goes (string.rep, table.concat, gsub) sees no hook, but fails at its next
// growth.
enum GrowthState : int { kGrowthAllowed, kGrowthCheckEnvironment, kGrowthRefused };

// Why the hook or the allocator stopped the run, for its report.
enum class StopReason { kNone, kTimeLimit, kTeardown };

// What the hook checks for one run in progress, owned by the object whose
// run it is and registered with the watchdog for the run's duration. Written
// only by the run's own thread, and only while it is not registered.
struct RunWatch {
  LuaSetHook setHook = nullptr;
  lua_Hook hook = nullptr;     // what the watchdog arms; Lua calls it on the running thread
  lua_State* state = nullptr;  // the state's main thread, which the watchdog arms
  napi_env env = nullptr;
  // A run in an environment that can end under it (a Worker) looks every
  // kTeardownCheckPeriod whether it does.
  bool watchesTeardown = false;
  bool hasDeadline = false;
  LimitClock::time_point deadline;
  double timeLimitMs = 0;  // the limit that set the deadline, for the message
  // False for a state being closed, whose hook counts for itself: the
  // watchdog then never touches the state, which lua_close frees under it.
  bool armsHook = true;
  StopReason stopped = StopReason::kNone;  // the run's thread's
  std::atomic<int> growth{kGrowthAllowed};
  // From this point on the hook raises at every instruction (but in the
  // handlers of its own error, run_limits.cc) and growth is refused: the
  // deadline, or when the run's thread sees the environment ending; read by
  // the watchdog.
  std::atomic<LimitClock::rep> hardStop{LimitClock::time_point::max().time_since_epoch().count()};
  // Small blocks that refused growth still grants, once per run, for the
  // hook's own error (run_limits.cc); the run's thread's.
  bool graceGiven = false;
  bool stopRaised = false;  // the first stop's error was raised
  // The frame of the last raise and what its error's handlers may still do
  // (run_limits.cc); the run's thread's.
  std::uintptr_t raiseFrame = 0;
  int handlerHooks = 0;
  int handlerBlocks = 0;
  int graceBlocks = 0;
  // The watchdog's own: when it next arms the hook for the teardown check.
  LimitClock::time_point nextTeardownCheck;
  RunWatch* next = nullptr;
};

inline LimitClock::time_point HardStopOf(const RunWatch& watch) {
  return LimitClock::time_point(LimitClock::duration(watch.hardStop.load(std::memory_order_relaxed)));
}
inline void SetHardStop(RunWatch& watch, LimitClock::time_point when) {
  if (when < HardStopOf(watch))
    watch.hardStop.store(when.time_since_epoch().count(), std::memory_order_relaxed);
}

// On the run's thread, at an allocation that grows: true when it must fail.
bool GrowthRefusedLate(RunWatch& watch, int state, std::size_t size) noexcept;
inline bool GrowthRefused(RunWatch& watch, std::size_t size) noexcept {
  const int state = watch.growth.load(std::memory_order_relaxed);
  return state != kGrowthAllowed && GrowthRefusedLate(watch, state, size);
}

constexpr std::chrono::milliseconds kTeardownCheckPeriod{10};
// How long after the stop the hard stop comes (run_limits.cc gives a stopped
// run's error handlers a budget of instructions instead of time).
constexpr std::chrono::milliseconds kStopGrace{0};

// Registers and unregisters a run. After UnwatchRun returns the watchdog no
// longer touches the state, and the state's main thread has no hook.
void WatchRun(RunWatch* watch) noexcept;
void UnwatchRun(RunWatch* watch) noexcept;

// Sets the hook of the state's main thread under the watchdog's lock, so that
// the two threads never write it at the same time.
void SetMainHook(const RunWatch& watch, int mask, int count) noexcept;

}  // namespace luahost

#endif  // LUAHOST_RUN_WATCHDOG_H_
