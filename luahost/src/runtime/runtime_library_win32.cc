#include <windows.h>

#include "runtime/runtime_library.h"

namespace luahost {

LibraryHandle OpenLibrary(const char* utf8Path, std::size_t length) {
  if (length == 0 || length > 4 * kMaxPathUnits) return nullptr;
  const int byteCount = static_cast<int>(length);
  const int units = MultiByteToWideChar(CP_UTF8, 0, utf8Path, byteCount, nullptr, 0);
  if (units <= 0 || static_cast<std::size_t>(units) > kMaxPathUnits) return nullptr;
  wchar_t buffer[MAX_PATH];
  if (MultiByteToWideChar(CP_UTF8, 0, utf8Path, byteCount, buffer, units) != units) return nullptr;
  buffer[units] = L'\0';
  return LoadLibraryW(buffer);
}

void* FindExport(LibraryHandle library, const char* name) {
  return reinterpret_cast<void*>(GetProcAddress(static_cast<HMODULE>(library), name));
}

void CloseLibrary(LibraryHandle library) {
  FreeLibrary(static_cast<HMODULE>(library));
}

void* FindHostExport(const char* name) {
  return reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(nullptr), name));
}

bool PinThisModule() {
  HMODULE module = nullptr;
  return GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_PIN,
                            reinterpret_cast<LPCWSTR>(&PinThisModule), &module) != 0;
}

}  // namespace luahost
