// luahost's own coroutine.resume and coroutine.wrap. Coroutines get the time
// limit's hook only by inheriting it when made, so one made in a run without
// a limit would run unwatched when a later, limited run resumes it: the
// guards give it the hook first, then do exactly what the stock functions do.
#ifndef LUAHOST_COROUTINE_GUARD_H_
#define LUAHOST_COROUTINE_GUARD_H_

#include "runtime/lua_api.h"

namespace luahost {

class LuaObject;

// On L, object's new state, before any script runs (so that no script holds
// the stock functions). Leaves the state as it is where the runtime lacks an
// export that the guards need or the coroutine table lacks the functions.
void GuardCoroutineResumes(const LuaObject& object, lua_State* L);

}  // namespace luahost

#endif  // LUAHOST_COROUTINE_GUARD_H_
