// Giving back the Lua state and the runtime library: close, free and the
// destructor.
#include "interop_state.h"
#include "lua_object.h"
#include "run_scope.h"

namespace luahost {

namespace {

constexpr const char* kShutdownChunk = "do system.shutdown() end";

// Closes the object's state, after the runtime's shutdown chunk when
// runShutdown is set. Whatever Lua code runs here (the chunk, __gc
// metamethods) must find no script run in progress: the bridges would
// otherwise serve it with the running object's entry points and environment,
// which may belong to another library or, for a run on another thread, to
// another environment. The scope takes the lock (re-entered inside a run on
// this thread) and hides the published run until the state is closed.
void CloseState(LuaObject& object, bool runShutdown) {
  const LuaApi& api = object.api;
  const RunScope closing(object);
  // Errors of the shutdown chunk (a runtime without `system`, say) are ignored.
  if (runShutdown && api.luaL_loadstring(object.state, kShutdownChunk) == 0) {
    api.lua_pcall(object.state, 0, LUA_MULTRET, 0);
  }
  api.lua_close(object.state);
}

}  // namespace

void LuaObject::Release(StateRelease stateRelease, bool releaseLibrary) {
  // Without the library nothing may be called, an abandoned state included.
  if (library == nullptr) return;
  if (state != nullptr && stateRelease != StateRelease::kAbandon) {
    CloseState(*this, stateRelease == StateRelease::kShutdownFirst);
    state = nullptr;
    ForgetStateLimits(limits);
    ForgetInteropStateOf(*this);
  }
  // No Lua code allocates again once the state is closed, nor once an
  // abandoned state loses its library. An abandoned state keeps its memory,
  // but no collection can give it back.
  if (state == nullptr || releaseLibrary) {
    ForgetStateMemory(*this, Env());
    delete statePool;
    statePool = nullptr;
  }
  if (releaseLibrary) {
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
  if (activeRuns > 0) return;
  Release(StateRelease::kCloseOnly, true);
  // The handles that outlive the object find their state closed.
  DeleteInteropState(Env(), interop);
  interop = nullptr;
}

}  // namespace luahost
