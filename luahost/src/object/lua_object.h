// The JavaScript class LuaObject: one loaded Lua runtime library and at most one
// Lua state that lives across dostring calls.
//
// Two Node-API styles meet here: the class and its methods, which only
// JavaScript calls, use node-addon-api and its C++ exceptions, while every
// function that Lua calls, or that runs between Lua calls that can raise, uses
// the C Node-API, since a Lua error unwinds with longjmp and no C++ exception
// (nor any object with a destructor) may be caught in between.
#ifndef LUAHOST_LUA_OBJECT_H_
#define LUAHOST_LUA_OBJECT_H_

#include <napi.h>

#include <cstddef>
#include <memory>

#include "runtime/lua_api.h"
#include "runtime/runtime_library.h"
#include "state/hosted_state.h"
#include "state/run_limits.h"

namespace luahost {

struct InteropState;

class LuaObject : public Napi::ObjectWrap<LuaObject> {
 public:
  static Napi::Function DefineClass(Napi::Env env);

  explicit LuaObject(const Napi::CallbackInfo& info);
  ~LuaObject() override;

  LuaObject(const LuaObject&) = delete;
  LuaObject& operator=(const LuaObject&) = delete;

  // Methods, in the order of the class's method table.
  Napi::Value Close(const Napi::CallbackInfo& info);
  Napi::Value Mount(const Napi::CallbackInfo& info);
  Napi::Value Umount(const Napi::CallbackInfo& info);
  Napi::Value Vroot(const Napi::CallbackInfo& info);
  Napi::Value Reset(const Napi::CallbackInfo& info);
  Napi::Value DoString(const Napi::CallbackInfo& info);
  Napi::Value Free(const Napi::CallbackInfo& info);
  // Values and functions both ways, beside the seven (interop_methods.cc).
  Napi::Value Set(const Napi::CallbackInfo& info);
  Napi::Value Get(const Napi::CallbackInfo& info);
  Napi::Value Run(const Napi::CallbackInfo& info);
  Napi::Value Call(const Napi::CallbackInfo& info);
  Napi::Value CallAll(const Napi::CallbackInfo& info);

  // The instance record. `api` and `optional` are meaningful only while `library` is set.
  LuaApi api;
  OptionalLuaApi optional;
  LibraryHandle library;
  // The state, from the first run that needs one until it is closed, or
  // abandoned as the library goes.
  std::unique_ptr<HostedState> hosted;
  lua_State* state() const { return hosted != nullptr ? hosted->lua() : nullptr; }
  // Opens the state; false when the runtime could not make one.
  bool OpenState() {
    hosted = HostedState::Open(*this);
    return hosted != nullptr;
  }
  // How many run scopes of this object are open right now (nested runs
  // through _luajs count each). close and free refuse while it is non-zero, so
  // a running script never loses its state or its library.
  int activeRuns = 0;
  // The limits that the object's properties ask for, and those of the run in progress.
  RunLimits limits;
  // Set while a result of this object converts. JavaScript that the conversion
  // sets off may not run this object's scripts: they could change the tables
  // under the walk.
  bool resultConverting = false;
  // What the value-passing methods keep (interop_state.h); set with the library.
  InteropState* interop = nullptr;

 private:
  enum class StateRelease { kShutdownFirst, kCloseOnly, kAbandon };
  // The one way the state and the library are given back, shared by close,
  // free and the destructor (teardown.cc).
  void Release(StateRelease stateRelease, bool releaseLibrary);
};

// What a method asks of its call, checked in this order before it does
// anything: the object is not busy, the library (when checked first), the
// number of arguments, their types, the library (when checked last).
struct MethodRules {
  enum class Library { kNotNeeded, kFirst, kLast };
  enum class Busy { kAllowed, kRefusedWhileRunning, kRefusedWhileConverting };
  std::size_t argumentCount;
  bool stringArguments;
  Library library;
  Busy busy;
};

// The rules of the seven methods, in the order of the class's method table.
constexpr MethodRules kCloseRules = {0, false, MethodRules::Library::kNotNeeded,
                                     MethodRules::Busy::kRefusedWhileRunning};
constexpr MethodRules kMountRules = {2, true, MethodRules::Library::kLast, MethodRules::Busy::kAllowed};
constexpr MethodRules kUmountRules = {1, true, MethodRules::Library::kLast, MethodRules::Busy::kAllowed};
constexpr MethodRules kVrootRules = {1, true, MethodRules::Library::kLast, MethodRules::Busy::kAllowed};
constexpr MethodRules kResetRules = {0, false, MethodRules::Library::kLast, MethodRules::Busy::kAllowed};
constexpr MethodRules kDoStringRules = {1, true, MethodRules::Library::kFirst,
                                        MethodRules::Busy::kRefusedWhileConverting};
// Arguments that break free's rule do not stop it from releasing the library.
constexpr MethodRules kFreeRules = {0, false, MethodRules::Library::kNotNeeded,
                                    MethodRules::Busy::kRefusedWhileRunning};

enum class Admission { kAdmitted, kRefused, kWrongArguments };

// The busy and library parts of a method's rules alone, for the methods that
// check their own arguments and throw their own errors: true when the call
// is refused.
bool Refuses(const LuaObject& object, const MethodRules& rules);

// Checks a call against its method's rules. Anything but kAdmitted leaves
// "Invalid argument" pending; kRefused (busy, or no library) means the method
// must do nothing, kWrongArguments that the arguments broke the rule.
Admission Admit(const LuaObject& object, const Napi::CallbackInfo& info, const MethodRules& rules);

// The three fixed messages of the module's own failures.
constexpr const char* kInvalidArgument = "Invalid argument";
constexpr const char* kNoSuchFile = "No such file or directory";
constexpr const char* kNoSuchDevice = "No such device";

// Throws a plain Error with one of the fixed messages as a pending exception.
void ThrowModuleError(Napi::Env env, const char* message);

}  // namespace luahost

#endif  // LUAHOST_LUA_OBJECT_H_
