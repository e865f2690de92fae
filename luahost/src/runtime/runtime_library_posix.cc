#include <dlfcn.h>

#include <string>

#include "runtime/runtime_library.h"

namespace luahost {

LibraryHandle OpenLibrary(const char* utf8Path, std::size_t length) {
  // The same limit as on Windows, so that a path accepted here is accepted there.
  const std::size_t units = Utf16Length(utf8Path, length);
  if (units == 0 || units > kMaxPathUnits) return nullptr;
  const std::string path(utf8Path, length);
  return dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
}

void* FindExport(LibraryHandle library, const char* name) {
  return dlsym(library, name);
}

void CloseLibrary(LibraryHandle library) {
  dlclose(library);
}

void* FindHostExport(const char* name) {
  return dlsym(RTLD_DEFAULT, name);
}

// Loading the module again with RTLD_NODELETE marks it never to be unloaded;
// RTLD_NOLOAD makes it take the module already mapped, by its own name.
bool PinThisModule() {
  Dl_info info;
  if (dladdr(reinterpret_cast<void*>(&PinThisModule), &info) == 0 || info.dli_fname == nullptr) {
    return false;
  }
  return dlopen(info.dli_fname, RTLD_NOW | RTLD_NOLOAD | RTLD_NODELETE) != nullptr;
}

}  // namespace luahost
