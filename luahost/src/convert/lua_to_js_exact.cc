/*
 * Turns the Lua value at a stack position into a JavaScript value by walking it recursively. The
 * entry function makes one converter per call, so the memory of tables, functions and key names
 * already met lasts for a single conversion. Each table is first scanned to choose between an
 * array, filled in batches through a JavaScript helper, and a plain object, filled one property at
 * a time. Failure travels back as false, each level popping what it pushed, and the entry function
 * finally restores the stack height. The UTF-8 check decides whether a string becomes text or
 * bytes.
 */
#include "convert/lua_to_js_exact.h"

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <unordered_map>
#include <vector>

#include "interop/interop_env.h"
#include "interop/interop_state.h"
#include "interop/lua_function_handle.h"
#include "object/lua_object.h"
#include "state/host_helpers.h"

// Nothing here raises a Lua error: the walk uses raw access only (lua_next,
// lua_rawgeti, reads of values of their own type), and keeping a function for
// its handle runs inside a protected call.

namespace luahost {

namespace {

// Tables count from level 1, so 200 nested tables convert and the 201st fails. The range error's
// text spells the number out, so the two must change together.
constexpr int kMaxDepth = 200;
// The most elements handed to one call of the element setter.
constexpr std::size_t kLongestRun = 4096;

// Lua's own form of a number key ("%.14g"), with the infinities spelt alike
// on every platform.
int FormatNumberKey(double number, char* buffer, std::size_t size) {
  if (std::isinf(number)) return std::snprintf(buffer, size, number > 0 ? "inf" : "-inf");
  return std::snprintf(buffer, size, "%.14g", number);
}

// Holds napi_value handles in its maps without references of its own, so it must not outlive the
// call that created it.
class ExactConverter {
 public:
  ExactConverter(LuaObject& object, napi_env env, lua_State* L)
      : object_(object), api_(object.api), lua_(object.interop->api), L_(L), env_(env) {}

  // Dispatches on the exact Lua type, so the reads below never convert a value in place. Only
  // tables raise the depth. Nil, userdata and threads fall to the default and become undefined.
  bool Convert(int position, int depth, napi_value* result) {
    switch (api_.lua_type(L_, position)) {
      case LUA_TBOOLEAN:
        return Ok(napi_get_boolean(env_, api_.lua_toboolean(L_, position) != 0, result));
      case LUA_TNUMBER:
        return Ok(napi_create_double(env_, api_.lua_tonumber(L_, position), result));
      case LUA_TSTRING:
        return ConvertString(position, result);
      case LUA_TTABLE:
        return ConvertTable(position, depth + 1, result);
      case LUA_TFUNCTION:
        return ConvertFunction(position, result);
      default:
        return Ok(napi_get_undefined(env_, result));
    }
  }

 private:
  // A failed Node-API call that left no exception gets one.
  bool Ok(napi_status status) {
    if (status == napi_ok) return true;
    bool pending = false;
    if (napi_is_exception_pending(env_, &pending) == napi_ok && !pending) {
      napi_throw_error(env_, nullptr, "a Lua value could not be converted");
    }
    return false;
  }

  // Valid UTF-8 becomes a JavaScript string, and other bytes become a Uint8Array over a fresh
  // copy, since decoding them as text would replace the invalid sequences and lose data.
  bool ConvertString(int position, napi_value* result) {
    std::size_t length = 0;
    const char* bytes = api_.lua_tolstring(L_, position, &length);
    if (IsValidUtf8(bytes, length)) return Ok(napi_create_string_utf8(env_, bytes, length, result));
    void* data = nullptr;
    napi_value buffer = nullptr;
    if (!Ok(napi_create_arraybuffer(env_, length, &data, &buffer))) return false;
    // The guard keeps memcpy away from a data pointer that may be null when the buffer is empty.
    if (length > 0) std::memcpy(data, bytes, length);
    return Ok(napi_create_typedarray(env_, napi_uint8_array, length, buffer, 0, result));
  }

  // A function reached twice in one conversion yields the same JavaScript value, so identity
  // survives. A handle is remembered only once its creation has succeeded.
  bool ConvertFunction(int position, napi_value* result) {
    const void* identity = lua_.lua_topointer(L_, position);
    const auto found = seen_.find(identity);
    if (found != seen_.end()) {
      *result = found->second;
      return true;
    }
    if (!CreateFunctionHandle(object_, env_, L_, position, result)) return false;
    seen_.emplace(identity, *result);
    return true;
  }

  // Keys exactly 1..n, n >= 1: n distinct keys, each an integer of 1 and
  // up, the largest of them n.
  std::uint32_t SequenceLength(int table) {
    std::uint32_t count = 0;
    double largest = 0;
    api_.lua_pushnil(L_);                    // ... nil
    while (api_.lua_next(L_, table) != 0) {  // ... key value
      const double key = api_.lua_type(L_, -2) == LUA_TNUMBER ? api_.lua_tonumber(L_, -2) : 0;
      if (!(key >= 1 && key <= 4294967295.0 && key == std::floor(key))) {
        api_.lua_settop(L_, -3);  // ...
        return 0;
      }
      ++count;
      if (key > largest) largest = key;
      api_.lua_settop(L_, -2);  // ... key
    }
    // Distinct integers from 1 up whose largest equals their count leave no gap. Keys 1, 2, 4 give
    // count 3 and largest 4, hence 0. An empty table also gives 0 and so becomes a plain object.
    return largest == count ? count : 0;
  }

  bool ConvertTable(int position, int level, napi_value* result) {
    // Checked before the lookup of tables already met, so even a known table is refused beyond the
    // limit.
    if (level > kMaxDepth) {
      napi_throw_range_error(env_, nullptr, "a Lua table is nested deeper than 200 levels");
      return false;
    }
    const void* identity = lua_.lua_topointer(L_, position);
    const auto found = seen_.find(identity);
    if (found != seen_.end()) {
      *result = found->second;
      return true;
    }
    // A relative position would shift once the walk pushes keys, so it is made absolute: with 5
    // values on the stack, -1 becomes 5 - 1 + 1 = 5.
    const int table = position < 0 ? api_.lua_gettop(L_) + position + 1 : position;
    const std::uint32_t length = SequenceLength(table);
    napi_value object = nullptr;
    if (!Ok(length > 0 ? napi_create_array(env_, &object) : napi_create_object(env_, &object))) return false;
    // Registered before the walk, so that a table inside itself finds it.
    seen_.emplace(identity, object);
    *result = object;
    return length > 0 ? WalkSequence(table, length, level, object) : WalkTable(table, level, object);
  }

  // Uses runValues_ as a stack shared by nested arrays: from base lie the array, the start index,
  // then the pending values. A nested array works above that and shrinks back to its own base
  // before its parent appends the result. base is an index because growth may move the storage.
  bool WalkSequence(int table, std::uint32_t length, int level, napi_value array) {
    const std::size_t base = runValues_.size();
    runValues_.push_back(array);
    runValues_.push_back(nullptr);
    std::uint32_t start = 0;
    bool ok = true;
    for (std::uint32_t i = 1; i <= length && ok; ++i) {
      lua_.lua_rawgeti(L_, table, static_cast<int>(i));
      napi_value value = nullptr;
      ok = Convert(-1, level, &value);
      api_.lua_settop(L_, -2);
      if (!ok) break;
      runValues_.push_back(value);
      // Flushes on a full run or the last element. With 5000 elements the first call sends 4096
      // from index 0, the second 904 from index 4096; start is zero-based while i counts from 1.
      if (runValues_.size() - base - 2 == kLongestRun || i == length) {
        ok = SetRun(base, start);
        start = i;
      }
    }
    runValues_.resize(base);
    return ok;
  }

  bool SetRun(std::size_t base, std::uint32_t start) {
    const std::size_t count = runValues_.size() - base - 2;
    if (setElements_ == nullptr) setElements_ = InteropHelper(env_, "setElements");
    napi_value receiver = nullptr;
    napi_value ignored = nullptr;
    // The slots from base on are already in argument order, so the helper receives the array, the
    // start index and then the values.
    const bool ok =
        setElements_ != nullptr && Ok(napi_create_uint32(env_, start, &runValues_[base + 1])) &&
        Ok(napi_get_undefined(env_, &receiver)) &&
        Ok(napi_call_function(env_, receiver, setElements_, count + 2, runValues_.data() + base, &ignored));
    // Keeps the array and the index slot for the next run and drops only the values sent.
    runValues_.resize(base + 2);
    return ok;
  }

  bool WalkTable(int table, int level, napi_value object) {
    api_.lua_pushnil(L_);                    // ... nil
    while (api_.lua_next(L_, table) != 0) {  // ... key value
      napi_value value = nullptr;
      napi_value key = nullptr;
      // The value is converted first, while it is on top; KeyName then expects the key still at
      // -2, so Convert must leave the stack height unchanged.
      if (!Convert(-1, level, &value) || !KeyName(&key) || !Define(object, key, value)) {
        api_.lua_settop(L_, -3);
        return false;
      }
      // Pops the value but keeps the key, which lua_next needs to find the next entry.
      api_.lua_settop(L_, -2);  // ... key
    }
    return true;
  }

  // Every key an own data property, "__proto__" included, and no setter runs.
  bool Define(napi_value object, napi_value key, napi_value value) {
    // Two Lua keys can share one name, such as the number 1 and the string "1" in a mixed table;
    // the one walked later then replaces the earlier value.
    napi_property_descriptor descriptor = {};
    descriptor.name = key;
    descriptor.value = value;
    descriptor.attributes =
        static_cast<napi_property_attributes>(napi_writable | napi_enumerable | napi_configurable);
    return Ok(napi_define_properties(env_, object, 1, &descriptor));
  }

  // The property name of the key at -2, as Lua's tostring gives it (numbers,
  // booleans) or its bytes (strings); a string met again reuses its name.
  bool KeyName(napi_value* result) {
    // Switching on the type matters here: lua_tolstring on a number key would turn it into a
    // string in place and confuse lua_next.
    char buffer[64];
    switch (api_.lua_type(L_, -2)) {
      case LUA_TSTRING: {
        std::size_t length = 0;
        const char* bytes = api_.lua_tolstring(L_, -2, &length);
        const auto found = keys_.find(bytes);
        if (found != keys_.end()) {
          *result = found->second;
          return true;
        }
        if (!Ok(napi_create_string_utf8(env_, bytes, length, result))) return false;
        keys_.emplace(bytes, *result);
        return true;
      }
      case LUA_TNUMBER: {
        const int length = FormatNumberKey(api_.lua_tonumber(L_, -2), buffer, sizeof buffer);
        return Ok(napi_create_string_utf8(env_, buffer, static_cast<std::size_t>(length), result));
      }
      case LUA_TBOOLEAN:
        return Ok(napi_create_string_utf8(env_, api_.lua_toboolean(L_, -2) ? "true" : "false",
                                          NAPI_AUTO_LENGTH, result));
      default: {
        // Indexed by Lua's type codes, so the order is fixed. Tables, functions, userdata and
        // threads as keys get a name from their type and address, which keeps live ones of the
        // same type apart.
        static const char* const kNames[] = {"nil",   "boolean",  "userdata", "number", "string",
                                             "table", "function", "userdata", "thread"};
        const int type = api_.lua_type(L_, -2);
        const int length =
            std::snprintf(buffer, sizeof buffer, "%s: %p", type >= 0 && type <= 8 ? kNames[type] : "value",
                          lua_.lua_topointer(L_, -2));
        return Ok(napi_create_string_utf8(env_, buffer, static_cast<std::size_t>(length), result));
      }
    }
  }

  LuaObject& object_;
  const LuaApi& api_;
  const InteropLuaApi& lua_;
  lua_State* const L_;
  const napi_env env_;
  // Tables and functions share this map, keyed by address, which cannot clash while both objects
  // are alive.
  std::unordered_map<const void*, napi_value> seen_;
  // Key strings by the address of their bytes: nothing runs on the Lua side
  // during the walk but the protected keeping of functions, which collects
  // nothing that the walk can still reach.
  std::unordered_map<const char*, napi_value> keys_;
  std::vector<napi_value> runValues_;
  napi_value setElements_ = nullptr;
};

}  // namespace

// Accepts exactly well-formed UTF-8, zero bytes and empty input included. Lead bytes 0xC0 and 0xC1
// are refused because they could only start overlong forms.
bool IsValidUtf8(const char* text, std::size_t length) {
  const auto* bytes = reinterpret_cast<const unsigned char*>(text);
  std::size_t i = 0;
  while (i < length) {
    const unsigned char c = bytes[i];
    if (c < 0x80) {
      ++i;
      continue;
    }
    std::size_t extra = 0;
    std::uint32_t code = 0;
    if (c >= 0xC2 && c <= 0xDF) {
      extra = 1;
      code = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
      extra = 2;
      code = c & 0x0F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      extra = 3;
      code = c & 0x07;
    } else {
      return false;
    }
    // i is below length here, so the subtraction cannot wrap. A three-byte lead with 2 bytes left
    // fails, as 2 <= 2.
    if (length - i <= extra) return false;
    for (std::size_t k = 1; k <= extra; ++k) {
      if ((bytes[i + k] & 0xC0) != 0x80) return false;
      // Each continuation byte adds six bits: E2 82 AC goes from 0x2 to 0x82 to 0x20AC.
      code = (code << 6) | (bytes[i + k] & 0x3F);
    }
    // Refuses what the lead byte alone lets through: overlong forms such as E0 80 80, the
    // surrogates D800 to DFFF, and codes above 10FFFF. Two-byte forms need no check, since 0xC2
    // already starts at 0x80.
    if ((extra == 2 && (code < 0x800 || (code >= 0xD800 && code <= 0xDFFF))) ||
        (extra == 3 && (code < 0x10000 || code > 0x10FFFF))) {
      return false;
    }
    i += extra + 1;
  }
  return true;
}

// Returns false when a step failed, and result must not be used then. The stack ends at its
// starting height either way.
bool ToJsExact(LuaObject& object, napi_env env, lua_State* L, int position, napi_value* result) {
  const int top = object.api.lua_gettop(L);
  const int absolute = position < 0 ? top + position + 1 : position;
  ExactConverter converter(object, env, L);
  const bool ok = converter.Convert(absolute, 0, result);
  object.api.lua_settop(L, top);
  return ok;
}

}  // namespace luahost
