// RunScope: one stretch of Lua code run by the host, from taking the
// process-wide script lock to giving it back. A script run (dostring, its
// result's conversion included) publishes its object and environment for the
// Lua-callable bridges, which receive nothing but the lua_State; a stretch that
// belongs to no script (a state being closed) publishes none, so whatever Lua
// code it runs finds the bridges idle. Either way the object counts as running
// for as long as the scope lives, and on every way out the outer run (the one
// that a nested run's JavaScript was called from) gets its place back before
// the lock is left.
//
// A scope lives only on the stack of a function that JavaScript called, never
// across a Lua call that can raise: every Lua call made under it is protected.
#ifndef LUAHOST_RUN_SCOPE_H_
#define LUAHOST_RUN_SCOPE_H_

#include <node_api.h>

#include <cstddef>

#include "runtime/lua_api.h"
#include "state/script_lock.h"

namespace luahost {

class LuaObject;

// How long a scope waits for the lock: for good, or until a deadline (the
// run's time limit counts the wait), and, for an environment that can end
// under it (a Worker), until the environment ends.
struct LockWait {
  ScriptLock::Clock::time_point start = ScriptLock::Clock::now();  // the run's time counts from it
  bool bounded = false;
  ScriptLock::Clock::time_point deadline;
  napi_env endingEnv = nullptr;
};

enum class LockOutcome { kLocked, kPastDeadline, kEnvironmentEnding };

class RunScope {
 public:
  // A script run of object in env.
  RunScope(LuaObject& object, napi_env env, const LockWait& wait);
  // Lua code of object's state that belongs to no script run.
  RunScope(LuaObject& object, const LockWait& wait);
  ~RunScope();

  // Whether the lock was had; a scope without it is no scope: nothing of the
  // object's may run, and it publishes nothing.
  LockOutcome outcome() const { return outcome_; }
  // When the scope began to wait for the lock.
  ScriptLock::Clock::time_point started() const { return started_; }
  bool locked() const { return outcome_ == LockOutcome::kLocked; }

  RunScope(const RunScope&) = delete;
  RunScope& operator=(const RunScope&) = delete;

  // The script run that the bridges serve: the innermost scope on the thread
  // that holds the lock, or null when there is none or it publishes no run.
  // Only that thread may call it.
  static RunScope* Current();
  // The innermost scope, whether or not it publishes a run: the one whose
  // object's state runs Lua code now (a state being closed included).
  static RunScope* Innermost();

  LuaObject& object() const { return object_; }
  const LuaApi& api() const;
  napi_env env() const { return env_; }
  // The scope that this one is nested in, or null.
  RunScope* outer() const { return outer_; }

  // A text for the registry helper that pushes it inside a protected call:
  // set just before that call, taken (and cleared) first thing by the helper,
  // so that nothing run later can change it under the helper.
  void SetTextToPush(const char* bytes, std::size_t length);
  bool TakeTextToPush(const char** bytes, std::size_t* length);

 private:
  LuaObject& object_;
  const napi_env env_;  // null: no script run is published
  const ScriptLock::Clock::time_point started_;
  LockOutcome outcome_ = LockOutcome::kLocked;
  RunScope* outer_ = nullptr;  // read once the lock is held
  const char* textToPush_ = nullptr;
  std::size_t textToPushLength_ = 0;
};

}  // namespace luahost

#endif  // LUAHOST_RUN_SCOPE_H_
