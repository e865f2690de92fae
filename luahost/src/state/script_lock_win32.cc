#include <windows.h>

#include "state/script_lock.h"

namespace luahost {

namespace {

CRITICAL_SECTION g_scriptLock;
INIT_ONCE g_scriptLockOnce = INIT_ONCE_STATIC_INIT;

BOOL CALLBACK InitializeScriptLock(PINIT_ONCE, PVOID, PVOID*) {
  InitializeCriticalSection(&g_scriptLock);
  return TRUE;
}

}  // namespace

void ScriptLock::Initialize() {
  InitOnceExecuteOnce(&g_scriptLockOnce, InitializeScriptLock, nullptr, nullptr);
}

void ScriptLock::Enter() {
  EnterCriticalSection(&g_scriptLock);
}

// A critical section has no timed wait. The uncontended case (and the
// re-entry of a nested run) takes it at once; a wait polls at the pace of the
// system's timer, which a run that waits for another's to end can afford.
bool ScriptLock::EnterBefore(Clock::time_point deadline) {
  for (;;) {
    if (TryEnterCriticalSection(&g_scriptLock)) return true;
    if (Clock::now() >= deadline) return false;
    Sleep(1);
  }
}

void ScriptLock::Leave() {
  LeaveCriticalSection(&g_scriptLock);
}

}  // namespace luahost
