// Node-API is imported from "node.exe", but the host executable may carry any
// name (Electron's does). The imports are delay-loaded, and this hook answers the
// loader's request for node.exe with the executable of the current process, which
// is where the Node-API functions live.
#include <windows.h>

#include <delayimp.h>
#include <string.h>

namespace {

FARPROC WINAPI LoadHostInsteadOfNodeExe(unsigned event, PDelayLoadInfo info) {
  if (event == dliNotePreLoadLibrary && _stricmp(info->szDll, "node.exe") == 0) {
    return reinterpret_cast<FARPROC>(GetModuleHandleA(nullptr));
  }
  return nullptr;
}

}  // namespace

PfnDliHook __pfnDliNotifyHook2 = LoadHostInsteadOfNodeExe;
