/*
 * Keeps nested runs as a chain of scopes, linked through one global pointer to the innermost. A
 * scope waits for the script lock first, and touches that pointer and the object's run count only
 * once it holds it. Its end undoes both before leaving the lock, so scopes must end in reverse
 * order.
 */
#include "state/run_scope.h"

#include <algorithm>
#include <chrono>

#include "object/lua_object.h"
#include "state/run_limits.h"
#include "state/script_lock.h"

namespace luahost {

namespace {

// The innermost scope. Written only by the thread that holds the script lock,
// as it enters and leaves a scope.
RunScope* g_innermostScope = nullptr;

// An ending environment is looked for at the pace of the hook's own check.
constexpr std::chrono::milliseconds kEndingCheckPeriod{10};

LockOutcome TakeLock(const LockWait& wait) {
  if (!wait.bounded && wait.endingEnv == nullptr) {
    ScriptLock::Enter();
    return LockOutcome::kLocked;
  }
  for (;;) {
    ScriptLock::Clock::time_point until = wait.bounded ? wait.deadline : ScriptLock::Clock::time_point::max();
    // Slices the wait so that the environment is looked at in between: a deadline 25 ms away is
    // waited for in about 10, 10 and 5 ms.
    if (wait.endingEnv != nullptr) until = std::min(until, ScriptLock::Clock::now() + kEndingCheckPeriod);
    if (ScriptLock::EnterBefore(until)) return LockOutcome::kLocked;
    if (wait.bounded && ScriptLock::Clock::now() >= wait.deadline) return LockOutcome::kPastDeadline;
    if (wait.endingEnv != nullptr && EnvironmentEnding(wait.endingEnv))
      return LockOutcome::kEnvironmentEnding;
  }
}

}  // namespace

RunScope::RunScope(LuaObject& object, napi_env env, const LockWait& wait)
    : object_(object), env_(env), started_(wait.start), outcome_(TakeLock(wait)) {
  if (!locked()) return;
  outer_ = g_innermostScope;
  g_innermostScope = this;
  ++object_.activeRuns;
}

RunScope::RunScope(LuaObject& object, const LockWait& wait) : RunScope(object, nullptr, wait) {}

RunScope::~RunScope() {
  // A scope that never got the lock counted and linked nothing, so it must undo nothing.
  if (!locked()) return;
  --object_.activeRuns;
  g_innermostScope = outer_;
  ScriptLock::Leave();
}

RunScope* RunScope::Current() {
  RunScope* const innermost = g_innermostScope;
  // A closing scope hides the run around it: outer scopes are not searched.
  return innermost != nullptr && innermost->env_ != nullptr ? innermost : nullptr;
}

RunScope* RunScope::Innermost() {
  return g_innermostScope;
}

const LuaApi& RunScope::api() const {
  return object_.api;
}

void RunScope::SetTextToPush(const char* bytes, std::size_t length) {
  textToPush_ = bytes;
  textToPushLength_ = length;
}

bool RunScope::TakeTextToPush(const char** bytes, std::size_t* length) {
  // Null alone means no text; an empty text needs a non-null pointer.
  if (textToPush_ == nullptr) return false;
  *bytes = textToPush_;
  *length = textToPushLength_;
  textToPush_ = nullptr;
  return true;
}

}  // namespace luahost
