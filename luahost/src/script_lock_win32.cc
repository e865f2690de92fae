#include <windows.h>

#include "script_lock.h"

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

void ScriptLock::Leave() {
  LeaveCriticalSection(&g_scriptLock);
}

}  // namespace luahost
