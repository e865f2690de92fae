// Whether the session of a runtime library is confined to a virtual root, for
// the host's own ways out of the sandbox (_luajs). The runtime knows best and
// says so when it exports isSessionConfined; a library without that export is
// taken as confined once any object of the process has asked it for a root,
// which is all the host can see. A library that was never given a root cannot
// be confined, and counts as open.
#ifndef LUAHOST_CONFINEMENT_H_
#define LUAHOST_CONFINEMENT_H_

#include "runtime/runtime_library.h"

namespace luahost {

class LuaObject;

// Called before an object hands a root to its library, whatever the outcome:
// the runtime confines its session also for a root it refuses.
void NoteRootAsked(LibraryHandle library) noexcept;

// Needs the object's library.
bool SessionConfined(const LuaObject& object) noexcept;

}  // namespace luahost

#endif  // LUAHOST_CONFINEMENT_H_
