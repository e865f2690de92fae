// ScriptLock: the process-wide recursive lock that serialises the script runs
// of every LuaObject in every environment of the process. A nested run on the
// same thread (JavaScript evaluated by _luajs calling dostring) re-enters it.
#ifndef LUAHOST_SCRIPT_LOCK_H_
#define LUAHOST_SCRIPT_LOCK_H_

#include <chrono>

namespace luahost {

class ScriptLock {
 public:
  using Clock = std::chrono::steady_clock;
  // Initialises the lock on first use, exactly once per process, however many
  // environments register the module; it is never destroyed.
  static void Initialize();
  static void Enter();
  // Enter, giving up at the deadline; true when the lock is held.
  static bool EnterBefore(Clock::time_point deadline);
  static void Leave();
};

}  // namespace luahost

#endif  // LUAHOST_SCRIPT_LOCK_H_
