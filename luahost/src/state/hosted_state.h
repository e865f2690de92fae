// HostedState: one Lua state of a LuaObject and what lives exactly as long as
// it: its allocator (the pool, the count of its bytes and the memory limit)
// and the memory that the engine was told it holds. It is made ready for
// scripts when opened, and goes one of two ways: closed (the runtime's
// shutdown chunk, then lua_close), or abandoned when its library is unloaded
// first, which leaves the state untouched and frees only what the allocator
// holds of its own.
#ifndef LUAHOST_HOSTED_STATE_H_
#define LUAHOST_HOSTED_STATE_H_

#include <node_api.h>

#include <cstdint>
#include <memory>

#include "runtime/lua_api.h"
#include "state/state_allocator.h"

namespace luahost {

class LuaObject;

class HostedState {
 public:
  // A new state of object's library with the standard libraries, luahost's
  // guards, bridges and helpers; null when the runtime could not make one.
  // The stack holds one value from then on, the global table that
  // luaL_register leaves behind; every run sets the stack back to it.
  static std::unique_ptr<HostedState> Open(LuaObject& object);
  // Gives back what was reported to the engine; closes nothing (see Close).
  ~HostedState();

  HostedState(const HostedState&) = delete;
  HostedState& operator=(const HostedState&) = delete;

  lua_State* lua() const { return L_; }
  StateAllocator& allocator() { return allocator_; }

  // Runs the shutdown chunk when runShutdown is set, then closes the state,
  // under a scope of the object's that publishes no script run. False when
  // the state was left alone: the environment is ending and the script lock
  // could not be had in time. After true, only the destructor may follow.
  bool Close(LuaObject& object, bool runShutdown);

  // Tells the engine how much memory the state holds, in steps, so that
  // collecting the objects that scripts dropped without free keeps pace.
  void ReportMemory();

 private:
  HostedState(const LuaObject& object, lua_State* L);
  // The bytes the state holds, from the allocator's count, or from lua_gc
  // where no counting allocator could be installed; -1 when neither can tell.
  std::int64_t MemoryInUse() const;

  lua_State* const L_;
  const napi_env env_;
  const OptionalLuaApi& optional_;
  StateAllocator allocator_;
  std::int64_t reportedMemory_ = 0;
};

}  // namespace luahost

#endif  // LUAHOST_HOSTED_STATE_H_
