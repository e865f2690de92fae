// Loading a Lua runtime library by path and binding its LuaApi. The loading
// itself is the only platform-specific part (runtime_library_win32.cc,
// runtime_library_posix.cc).
#ifndef LUAHOST_RUNTIME_LIBRARY_H_
#define LUAHOST_RUNTIME_LIBRARY_H_

#include <cstddef>
#include <string>

#include "runtime/lua_api.h"

namespace luahost {

using LibraryHandle = void*;

// A path may have at most this many UTF-16 units (MAX_PATH less the terminator).
constexpr std::size_t kMaxPathUnits = 259;

// Number of UTF-16 units that the UTF-8 text needs.
std::size_t Utf16Length(const char* utf8, std::size_t length);

// Platform part: loads the library at utf8Path (length bytes, no NUL inside).
// Returns null when the path is empty, longer than kMaxPathUnits UTF-16
// units, or the platform cannot load it.
LibraryHandle OpenLibrary(const char* utf8Path, std::size_t length);
void* FindExport(LibraryHandle library, const char* name);
void CloseLibrary(LibraryHandle library);
// An export of the executable that hosts the module (node, electron), or null.
void* FindHostExport(const char* name);
// Keeps this module mapped until the process ends, though the host unloads
// it when the last environment that loaded it goes (as it does when only
// Workers load it): for code that runs on a thread of its own. False when
// that cannot be had.
bool PinThisModule();

// Fill api from the library, group by group, in the documented resolution order.
// Each slot is written right after its lookup; the first missing name stops.
bool ResolveExtensions(LibraryHandle library, LuaApi& api);
bool ResolveLuaApi(LibraryHandle library, LuaApi& api);

// The exports that luahost uses when a library has them (outside LuaApi, which
// must be complete); each is null when absent.
OptionalLuaApi ResolveOptionalApi(LibraryHandle library);

// Load and bind; on any failure nothing stays loaded and the result is null.
LibraryHandle LoadRuntimeLibrary(const std::string& path, LuaApi& api);

}  // namespace luahost

#endif  // LUAHOST_RUNTIME_LIBRARY_H_
