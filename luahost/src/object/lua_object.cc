/*
 * Checks each call to a LuaObject method against that method's MethodRules, and builds the class
 * and its instances. Admit runs the whole check and leaves an exception pending on failure, while
 * Refuses answers only the busy and library questions, without throwing. Both read the record that
 * the constructor fills and that runs and teardown later change.
 */
#include "object/lua_object.h"

#include <string>

#include "interop/interop_state.h"

namespace luahost {

// Returns normally with the exception pending, so the caller must still leave its method itself.
void ThrowModuleError(Napi::Env env, const char* message) {
  Napi::Error::New(env, message).ThrowAsJavaScriptException();
}

namespace {

bool IsBusy(const LuaObject& object, MethodRules::Busy busy) {
  switch (busy) {
    case MethodRules::Busy::kRefusedWhileRunning:
      // Nested runs count too: at a depth of 2, the inner run's end leaves 1 and the call stays
      // refused.
      return object.activeRuns > 0;
    case MethodRules::Busy::kRefusedWhileConverting:
      return object.resultConverting;
    case MethodRules::Busy::kAllowed:
      break;
  }
  return false;
}

bool ArgumentsFit(const Napi::CallbackInfo& info, const MethodRules& rules) {
  if (info.Length() != rules.argumentCount) return false;
  // Nothing is coerced: the number 5 is refused, not read as "5".
  for (std::size_t i = 0; rules.stringArguments && i < rules.argumentCount; ++i) {
    if (info[i].Type() != napi_string) return false;
  }
  return true;
}

// The order decides the outcome: with no library and no arguments, dostring (kFirst) gives
// kRefused, but mount (kLast) gives kWrongArguments.
Admission Check(const LuaObject& object, const Napi::CallbackInfo& info, const MethodRules& rules) {
  const bool noLibrary = object.library == nullptr;
  if (IsBusy(object, rules.busy)) return Admission::kRefused;
  if (rules.library == MethodRules::Library::kFirst && noLibrary) return Admission::kRefused;
  if (!ArgumentsFit(info, rules)) return Admission::kWrongArguments;
  if (rules.library == MethodRules::Library::kLast && noLibrary) return Admission::kRefused;
  return Admission::kAdmitted;
}

}  // namespace

bool Refuses(const LuaObject& object, const MethodRules& rules) {
  // With no arguments to check, kFirst and kLast come to the same thing.
  return IsBusy(object, rules.busy) ||
         (rules.library != MethodRules::Library::kNotNeeded && object.library == nullptr);
}

Admission Admit(const LuaObject& object, const Napi::CallbackInfo& info, const MethodRules& rules) {
  const Admission admission = Check(object, info, rules);
  // Both failures throw the same message; only the returned value lets Free tell them apart.
  if (admission != Admission::kAdmitted) ThrowModuleError(info.Env(), kInvalidArgument);
  return admission;
}

Napi::Function LuaObject::DefineClass(Napi::Env env) {
  return ObjectWrap<LuaObject>::DefineClass(env, "LuaObject",
                                            {
                                                InstanceMethod("close", &LuaObject::Close),
                                                InstanceMethod("mount", &LuaObject::Mount),
                                                InstanceMethod("umount", &LuaObject::Umount),
                                                InstanceMethod("vroot", &LuaObject::Vroot),
                                                InstanceMethod("reset", &LuaObject::Reset),
                                                InstanceMethod("dostring", &LuaObject::DoString),
                                                InstanceMethod("free", &LuaObject::Free),
                                                InstanceMethod("set", &LuaObject::Set),
                                                InstanceMethod("get", &LuaObject::Get),
                                                InstanceMethod("run", &LuaObject::Run),
                                                InstanceMethod("call", &LuaObject::Call),
                                                InstanceMethod("callAll", &LuaObject::CallAll),
                                            });
}

// Loads the runtime library named by the first argument and binds its LuaApi.
// On failure the object stays wrapped but empty, and "No such file or
// directory" is left pending, so the JavaScript `new` expression throws.
LuaObject::LuaObject(const Napi::CallbackInfo& info) : ObjectWrap<LuaObject>(info), library(nullptr) {
  // Defined on each instance, with this object as the accessors' data, and before a library is
  // held that a failure would have to give back.
  NAPI_THROW_IF_FAILED_VOID(info.Env(), DefineLimitProperties(info.Env(), info.This(), this));
  const std::string path = info[0].As<Napi::String>().Utf8Value();
  library = LoadRuntimeLibrary(path, api);
  if (library == nullptr) {
    ThrowModuleError(info.Env(), kNoSuchFile);
    return;
  }
  optional = ResolveOptionalApi(library);
  // Comes last, so the object passed on already has its library and both function tables.
  interop = CreateInteropState(*this);
}

}  // namespace luahost
