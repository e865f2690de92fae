#include <mutex>

#include "script_lock.h"

namespace luahost {

namespace {

// Never destroyed: a Worker may still run a script while the process exits.
std::recursive_mutex& Lock() {
  static std::recursive_mutex* lock = new std::recursive_mutex;
  return *lock;
}

}  // namespace

void ScriptLock::Initialize() {
  Lock();
}

void ScriptLock::Enter() {
  Lock().lock();
}

void ScriptLock::Leave() {
  Lock().unlock();
}

}  // namespace luahost
