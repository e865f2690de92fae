// The part of a LuaObject that the value-passing methods keep: the exports
// they need, the link that the object's Lua function handles share with it,
// and the JavaScript exception that last became a Lua error in its state.
#ifndef LUAHOST_INTEROP_STATE_H_
#define LUAHOST_INTEROP_STATE_H_

#include <node_api.h>

#include <cstdint>
#include <string>
#include <vector>

#include "runtime/interop_api.h"

namespace luahost {

class LuaObject;
class ValuePlan;

// Shared by an object and its handles, and freed by whichever of them goes
// last: a handle may outlive its object, and must then say the state is
// closed rather than reach it.
struct HandleOwner {
  LuaObject* object = nullptr;  // null once the object is gone
  // Counts the states the object has had; a handle belongs to one.
  std::uint32_t generation = 0;
  std::size_t users = 1;  // the object and each live handle
  // References of handles that V8 collected while a run of the object went
  // on, released at the start of its next run.
  std::vector<int> queuedReleases;
};

struct InteropState {
  InteropLuaApi api;
  std::string missing;  // the exports that the runtime lacks, or empty
  HandleOwner* owner = nullptr;
  // The JavaScript exception behind the Lua error whose message is
  // causeMessage, for the LuaError that reaches JavaScript with it.
  napi_ref cause = nullptr;
  std::string causeMessage;
  // The plan that the registry helper pushes, set just before the protected
  // call and taken (cleared) first thing by the helper, so that a script that
  // reaches the helper (through the debug library) finds nothing to push.
  ValuePlan* planToPush = nullptr;
};

// With the library's exports; the owner link starts here.
InteropState* CreateInteropState(LuaObject& object);
// The object is going: its handles learn that the state is closed.
void DeleteInteropState(napi_env env, InteropState* state);
// The object's state was closed: its handles' references went with it.
void ForgetInteropStateOf(LuaObject& object);
// Releases the references queued while the object ran; needs the state and
// no run of the object in progress but the caller's.
void ReleaseQueuedHandles(LuaObject& object);
// Registers the registry helpers of L, object's new state, when the exports are there.
void InstallInteropHelpers(const LuaObject& object, lua_State* L);

void ForgetCause(napi_env env, InteropState& state);

}  // namespace luahost

#endif  // LUAHOST_INTEROP_STATE_H_
