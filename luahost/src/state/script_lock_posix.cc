#include <mutex>

#include "state/script_lock.h"

namespace luahost {

namespace {

// Never destroyed: a Worker may still run a script while the process exits.
std::recursive_timed_mutex& Lock() {
  static std::recursive_timed_mutex* lock = new std::recursive_timed_mutex;
  return *lock;
}

}  // namespace

void ScriptLock::Initialize() {
  Lock();
}

void ScriptLock::Enter() {
  Lock().lock();
}

bool ScriptLock::EnterBefore(Clock::time_point deadline) {
  return Lock().try_lock_until(deadline);
}

void ScriptLock::Leave() {
  Lock().unlock();
}

}  // namespace luahost
