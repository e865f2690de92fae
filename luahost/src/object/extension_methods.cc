// mount, umount, vroot and reset: JavaScript arguments handed to the runtime's
// extension entry points, which need no Lua state, so these work before the
// first dostring and after close, as long as the library is loaded.
#include <array>
#include <cstddef>
#include <string>

#include "bridges/confinement.h"
#include "object/lua_object.h"

namespace luahost {

namespace {

// The arguments of a method that takes exactly N strings, as owned UTF-8
// bytes, once the call has passed its method's rules; false otherwise, with
// "Invalid argument" pending.
template <std::size_t N>
bool TakeStrings(const LuaObject& object, const Napi::CallbackInfo& info, const MethodRules& rules,
                 std::array<std::string, N>& strings) {
  static_assert(N > 0, "methods without arguments take no strings");
  if (Admit(object, info, rules) != Admission::kAdmitted) return false;
  // The entry points see the text up to its first U+0000, as C strings do.
  for (std::size_t i = 0; i < N; ++i) strings[i] = info[i].As<Napi::String>().Utf8Value();
  return true;
}

void ThrowIfFailed(Napi::Env env, int result) {
  if (result != 0) ThrowModuleError(env, kNoSuchFile);
}

}  // namespace

Napi::Value LuaObject::Mount(const Napi::CallbackInfo& info) {
  std::array<std::string, 2> strings;
  if (TakeStrings(*this, info, kMountRules, strings)) {
    ThrowIfFailed(info.Env(), api.mountROMFS(strings[0].c_str(), strings[1].c_str()));
  }
  return info.Env().Undefined();
}

Napi::Value LuaObject::Umount(const Napi::CallbackInfo& info) {
  std::array<std::string, 1> strings;
  if (TakeStrings(*this, info, kUmountRules, strings)) {
    ThrowIfFailed(info.Env(), api.umountROMFS(strings[0].c_str()));
  }
  return info.Env().Undefined();
}

// Whatever the runtime thinks of the root, vroot succeeds.
Napi::Value LuaObject::Vroot(const Napi::CallbackInfo& info) {
  std::array<std::string, 1> strings;
  if (TakeStrings(*this, info, kVrootRules, strings)) {
    NoteRootAsked(library);
    api.initVROOTUTF8(strings[0].c_str());
  }
  return info.Env().Undefined();
}

Napi::Value LuaObject::Reset(const Napi::CallbackInfo& info) {
  if (Admit(*this, info, kResetRules) == Admission::kAdmitted) api.resetScore();
  return info.Env().Undefined();
}

}  // namespace luahost
