#include "state/run_watchdog.h"

#include <condition_variable>
#include <mutex>
#include <thread>

#include "runtime/runtime_library.h"

namespace luahost {

namespace {

// Armed for the next instruction; the hook then checks the run and, when
// there is nothing to stop, sets the main thread back to the call mask alone,
// which costs nothing per instruction and which coroutines inherit when
// created. The line mask is there because the interpreter reads the mask at
// every instruction but may write back a count that it read before ours
// (a script's own count hook keeps one running): the count alone can be lost.
constexpr int kArmedMask = LUA_MASKCOUNT | LUA_MASKLINE | LUA_MASKCALL;

// A run past its deadline is armed again at this pace, in case the script
// replaced the hook or caught the error and went on.
constexpr std::chrono::milliseconds kRearmPeriod{10};

struct Watchdog {
  std::mutex mutex;
  std::condition_variable wake;
  RunWatch* runs = nullptr;
  bool started = false;
  // When the thread wakes next, so that a run due no earlier need not wake it.
  LimitClock::time_point nextWake = LimitClock::time_point::max();
};

// Never destroyed: the detached thread may still wait on it as the process exits.
Watchdog& TheWatchdog() {
  static Watchdog* const watchdog = new Watchdog;
  return *watchdog;
}

// Growth is refused from the hard stop on; until then an allocation looks at
// the clock and at the environment itself (GrowthRefusedLate).
void Arm(RunWatch& watch, bool hard) {
  if (hard) {
    watch.growth.store(kGrowthRefused, std::memory_order_relaxed);
  } else {
    int allowed = kGrowthAllowed;
    watch.growth.compare_exchange_strong(allowed, kGrowthCheckEnvironment, std::memory_order_relaxed);
  }
  if (watch.armsHook) watch.setHook(watch.state, watch.hook, kArmedMask, 1);
}

// Arms the runs that are due and returns when the next one will be.
LimitClock::time_point ArmDueRuns(Watchdog& watchdog, LimitClock::time_point now) {
  LimitClock::time_point next = LimitClock::time_point::max();
  for (RunWatch* watch = watchdog.runs; watch != nullptr; watch = watch->next) {
    bool due = false;
    const LimitClock::time_point hardStop = HardStopOf(*watch);
    const bool hard = now >= hardStop;
    if (watch->hasDeadline || hardStop != LimitClock::time_point::max()) {
      const bool expired = hard || (watch->hasDeadline && now >= watch->deadline);
      due = expired;
      LimitClock::time_point when = expired              ? now + kRearmPeriod
                                    : watch->hasDeadline ? watch->deadline
                                                         : LimitClock::time_point::max();
      if (!hard && hardStop < when) when = hardStop;
      if (when < next) next = when;
    }
    if (watch->watchesTeardown) {
      if (now >= watch->nextTeardownCheck) {
        due = true;
        watch->nextTeardownCheck = now + kTeardownCheckPeriod;
      }
      if (watch->nextTeardownCheck < next) next = watch->nextTeardownCheck;
    }
    if (due) Arm(*watch, hard);
  }
  return next;
}

void RunWatchdog(Watchdog* watchdog) {
  std::unique_lock<std::mutex> lock(watchdog->mutex);
  for (;;) {
    const LimitClock::time_point next = ArmDueRuns(*watchdog, LimitClock::now());
    watchdog->nextWake = next;
    if (next == LimitClock::time_point::max()) {
      watchdog->wake.wait(lock);
    } else {
      watchdog->wake.wait_until(lock, next);
    }
  }
}

// Without the thread no hook is ever armed and the limits go unenforced,
// which is all that can be done: the run must not fail for it. The thread
// outlives every environment, and with them the host's hold on this module:
// its code must stay mapped, or the thread's next wake-up (a run that ended
// as the last Worker went, say) jumps into memory that is gone.
bool StartThread(Watchdog& watchdog) {
  if (!PinThisModule()) return false;
  try {
    std::thread(RunWatchdog, &watchdog).detach();
    return true;
  } catch (...) {
    return false;
  }
}

LimitClock::time_point FirstDue(const RunWatch& watch) {
  LimitClock::time_point due = LimitClock::time_point::max();
  if (watch.watchesTeardown) due = watch.nextTeardownCheck;
  if (watch.hasDeadline && watch.deadline < due) due = watch.deadline;
  return due;
}

}  // namespace

void WatchRun(RunWatch* watch) noexcept {
  Watchdog& watchdog = TheWatchdog();
  bool wake = false;
  {
    std::lock_guard<std::mutex> lock(watchdog.mutex);
    watch->nextTeardownCheck = LimitClock::now() + kTeardownCheckPeriod;
    wake = FirstDue(*watch) < watchdog.nextWake;
    watch->next = watchdog.runs;
    watchdog.runs = watch;
    watch->growth.store(kGrowthAllowed, std::memory_order_relaxed);
    watch->hardStop.store(watch->hasDeadline ? (watch->deadline + kStopGrace).time_since_epoch().count()
                                             : LimitClock::time_point::max().time_since_epoch().count(),
                          std::memory_order_relaxed);
    if (watch->armsHook) watch->setHook(watch->state, watch->hook, LUA_MASKCALL, 0);
    if (!watchdog.started) watchdog.started = StartThread(watchdog);
  }
  if (wake) watchdog.wake.notify_one();
}

void UnwatchRun(RunWatch* watch) noexcept {
  Watchdog& watchdog = TheWatchdog();
  std::lock_guard<std::mutex> lock(watchdog.mutex);
  for (RunWatch** link = &watchdog.runs; *link != nullptr; link = &(*link)->next) {
    if (*link == watch) {
      *link = watch->next;
      break;
    }
  }
  watch->next = nullptr;
  watch->growth.store(kGrowthAllowed, std::memory_order_relaxed);
  if (watch->armsHook) watch->setHook(watch->state, nullptr, 0, 0);
}

void SetMainHook(const RunWatch& watch, int mask, int count) noexcept {
  std::lock_guard<std::mutex> lock(TheWatchdog().mutex);
  watch.setHook(watch.state, watch.hook, mask, count);
}

}  // namespace luahost
