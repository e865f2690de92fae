// Lua values to JavaScript exactly, for get, run, call and the arguments of
// JavaScript functions called from Lua: numbers as the doubles they are,
// strings as text when they are valid UTF-8 (else a Uint8Array of their
// bytes), sequences 1..n as arrays, functions as handles. Nothing is dropped:
// a table nested deeper than 200 levels fails the conversion with a
// RangeError instead.
#ifndef LUAHOST_LUA_TO_JS_EXACT_H_
#define LUAHOST_LUA_TO_JS_EXACT_H_

#include <node_api.h>

#include <cstddef>

#include "runtime/lua_api.h"

namespace luahost {

class LuaObject;

// The stack room that a conversion may need beyond what the caller uses.
constexpr int kExactConversionSlots = 2 * 200 + 8;

// Converts the value at `position` of L, the object's state or one of its
// threads; needs a run of the object and kExactConversionSlots free slots.
// On failure an exception is pending; the stack is left as it was either way.
bool ToJsExact(LuaObject& object, napi_env env, lua_State* L, int position, napi_value* result);

// Whether the bytes are well-formed UTF-8 (no surrogates, no overlong forms).
bool IsValidUtf8(const char* bytes, std::size_t length);

}  // namespace luahost

#endif  // LUAHOST_LUA_TO_JS_EXACT_H_
