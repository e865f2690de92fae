// Giving back the Lua state and the runtime library: close, free and the
// destructor.
#include "interop/interop_state.h"
#include "object/lua_object.h"
#include "state/run_limits.h"

namespace luahost {

// A state that cannot be closed now (an ending environment whose lock another
// thread holds) stays open, unless the library goes too: then it is
// abandoned, since nothing may call into an unloaded library. An abandoned
// state keeps what the runtime's allocator gave it, which no collection can
// give back any more.
void LuaObject::Release(StateRelease stateRelease, bool releaseLibrary) {
  if (library == nullptr) return;
  if (hosted != nullptr && stateRelease != StateRelease::kAbandon &&
      hosted->Close(*this, stateRelease == StateRelease::kShutdownFirst)) {
    hosted.reset();
    ForgetInteropStateOf(*this);
  }
  if (releaseLibrary) {
    hosted.reset();
    // An abandoned state's references cannot be released any more either.
    ForgetInteropStateOf(*this);
    CloseLibrary(library);
    library = nullptr;
  }
}

// A script of this object that is running (JavaScript it evaluated called us)
// keeps its state and its library: both calls are refused and change nothing.
Napi::Value LuaObject::Close(const Napi::CallbackInfo& info) {
  if (Admit(*this, info, kCloseRules) == Admission::kAdmitted) {
    Release(StateRelease::kShutdownFirst, false);
  }
  return info.Env().Undefined();
}

// Arguments that break the rule keep free from closing the state, not from
// releasing the library: the state is abandoned, since nothing may call into
// an unloaded library.
Napi::Value LuaObject::Free(const Napi::CallbackInfo& info) {
  switch (Admit(*this, info, kFreeRules)) {
    case Admission::kAdmitted:
      Release(StateRelease::kShutdownFirst, true);
      break;
    case Admission::kWrongArguments:
      Release(StateRelease::kAbandon, true);
      break;
    case Admission::kRefused:
      break;
  }
  return info.Env().Undefined();
}

// Collection closes an open state directly: the orderly shutdown belongs to
// close. An environment torn down from inside one of this object's runs (a
// host that finalizes everything on process.exit) leaves the state and the
// library alone: the run's frames still use them, and nothing returns there.
LuaObject::~LuaObject() {
  ForgetAssignedLimits(Env(), limits);
  // Handles that outlive an object torn down inside its own run (whose frames
  // never return) must not reach it either.
  if (activeRuns > 0 && interop != nullptr) interop->owner->object = nullptr;
  if (activeRuns > 0) {
    // The state and its allocator stay with those frames.
    static_cast<void>(hosted.release());
    return;
  }
  Release(StateRelease::kCloseOnly, true);
  // The handles that outlive the object find their state closed.
  DeleteInteropState(Env(), interop);
  interop = nullptr;
}

}  // namespace luahost
