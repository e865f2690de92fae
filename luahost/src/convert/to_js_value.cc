#include "convert/to_js_value.h"

#include <cmath>
#include <cstdint>
#include <cstring>
#include <unordered_map>
#include <vector>

#include "object/addon_data.h"

// Nothing in this file raises a Lua error: the walk and the reads use raw
// access only (lua_next, and the reading functions on values of their own
// type), so no metamethod runs and nothing is allocated on the Lua side.

namespace luahost {

namespace {

// An ArrayBuffer with a copy of the bytes, in memory that the host allocates.
// External ArrayBuffers over a block of the module's own are refused by hosts
// with V8's memory cage (Electron 21 and later), and where they are accepted
// they measured slower for every string length (16 bytes to 64 KiB, Linux x64
// and Windows ia32): the host-allocated buffer has no finalizer to schedule
// and no external memory to account for. The bytes are still copied once.
napi_status CreateByteBuffer(napi_env env, const char* bytes, std::size_t length, napi_value* result) {
  void* data = nullptr;
  const napi_status status = napi_create_arraybuffer(env, length, &data, result);
  if (status == napi_ok && length > 0) std::memcpy(data, bytes, length);
  return status;
}

// Toward zero, into a signed 32-bit integer; everything outside that range,
// NaN and both infinities included, gives INT32_MIN. Worked out from the
// number's bits rather than by a cast: on ia32 without SSE2 code generation
// the cast is x87 code that switches the rounding mode twice per number, and
// a table's keys and values are converted this way by the ten thousand.
std::int32_t TruncateToInt32(double x) {
  std::uint64_t bits = 0;
  std::memcpy(&bits, &x, sizeof bits);
  const int exponent = static_cast<int>((bits >> 52) & 0x7ff) - 1023;
  if (exponent < 0) return 0;           // |x| < 1, zeros and subnormals included
  if (exponent > 30) return INT32_MIN;  // |x| >= 2^31, infinities and NaN included
  const std::uint64_t significand = (bits & ((std::uint64_t{1} << 52) - 1)) | (std::uint64_t{1} << 52);
  const auto magnitude = static_cast<std::int32_t>(significand >> (52 - exponent));
  return (bits >> 63) != 0 ? -magnitude : magnitude;
}

// Sets arguments 2 and on as the elements start, start + 1, ... of argument
// 0 (argument 1 is start): with [[Set]], as napi_set_element does, in sloppy
// mode, so that a refused set is skipped silently as there. One call sets a
// whole run, where napi_set_element takes V8's generic path per element.
// The function names no parameters: a sloppy function that has some gets a
// mapped arguments object, whose every read goes through the mapping, and
// that doubled the time of a long run on ia32.
constexpr const char* kElementSetterText =
    "(function () {"
    "  var object = arguments[0], offset = arguments[1] - 2;"
    "  for (var i = 2, end = arguments.length; i < end; i++) object[offset + i] = arguments[i];"
    "})";

// Runs shorter than this are set one by one: a call costs more than a few sets.
constexpr std::size_t kShortestCalledRun = 8;
// The most elements handed to one call.
constexpr std::size_t kLongestRun = 4096;

// This environment's element setter, compiled on its first use; null when it
// cannot be had (the runs are then set one by one).
napi_value ElementSetter(napi_env env) {
  void* instance = nullptr;
  if (napi_get_instance_data(env, &instance) != napi_ok || instance == nullptr) return nullptr;
  napi_ref& stored = static_cast<AddonData*>(instance)->elementSetter;
  napi_value function = nullptr;
  if (stored != nullptr) {
    return napi_get_reference_value(env, stored, &function) == napi_ok ? function : nullptr;
  }
  napi_value source = nullptr;
  if (napi_create_string_utf8(env, kElementSetterText, NAPI_AUTO_LENGTH, &source) != napi_ok ||
      napi_run_script(env, source, &function) != napi_ok ||
      napi_create_reference(env, function, 1, &stored) != napi_ok) {
    stored = nullptr;
    return nullptr;
  }
  return function;
}

class Converter {
 public:
  Converter(const LuaApi& api, lua_State* L, napi_env env, const ConversionSupport& support)
      : api_(api),
        L_(L),
        env_(env),
        support_(support),
        entriesLeft_(support.lua_topointer != nullptr ? UINT32_MAX : kEntryBudgetWithoutIdentity) {}

  // depth: how many tables enclose the value.
  napi_status Convert(int position, bool stringsAsBytes, int depth, napi_value* result) {
    switch (api_.lua_type(L_, position)) {
      case LUA_TBOOLEAN:
        return napi_get_boolean(env_, api_.lua_toboolean(L_, position) != 0, result);
      case LUA_TNUMBER:
        return napi_create_int32(env_, TruncateToInt32(api_.lua_tonumber(L_, position)), result);
      case LUA_TSTRING:
        return ConvertString(position, stringsAsBytes, result);
      case LUA_TTABLE:
        return ConvertTable(position, stringsAsBytes, depth + 1, result);
      default:
        return napi_get_undefined(env_, result);
    }
  }

 private:
  napi_status ConvertString(int position, bool stringsAsBytes, napi_value* result) {
    std::size_t length = 0;
    const char* bytes = api_.lua_tolstring(L_, position, &length);
    if (stringsAsBytes) return CreateByteBuffer(env_, bytes, length, result);
    return napi_create_string_utf8(env_, bytes, length, result);
  }

  // level: 1 for the outermost table.
  napi_status ConvertTable(int position, bool stringsAsBytes, int level, napi_value* result) {
    if (level > support_.maxTableDepth) return napi_get_undefined(env_, result);
    const void* identity = support_.lua_topointer != nullptr ? support_.lua_topointer(L_, position) : nullptr;
    auto& seen = seen_[stringsAsBytes ? 1 : 0];
    if (identity != nullptr) {
      const auto found = seen.find(identity);
      if (found != seen.end()) {
        *result = found->second;
        return napi_ok;
      }
    }
    napi_value object = nullptr;
    napi_status status = napi_create_object(env_, &object);
    if (status != napi_ok) return status;
    // Registered before the walk, so that a table inside itself finds it.
    if (identity != nullptr) seen.emplace(identity, object);
    status = WalkTable(position, stringsAsBytes, level, object);
    if (status == napi_ok) *result = object;
    return status;
  }

  // Consecutive element keys (the array part, walked in order) collect into a
  // run that is set in one go; any other key first sets the run, so that the
  // properties are set in the walk's order.
  napi_status WalkTable(int position, bool stringsAsBytes, int level, napi_value object) {
    // A position counted from the top lies one deeper once the key is pushed.
    const int table = position < 0 ? position - 1 : position;
    ElementRun run(runValues_, object);
    api_.lua_pushnil(L_);                    // ... nil
    while (api_.lua_next(L_, table) != 0) {  // ... key value
      if (entriesLeft_ == 0) {
        api_.lua_settop(L_, -3);  // ...
        return SetRun(run);
      }
      --entriesLeft_;
      napi_value value = nullptr;
      napi_status status = Convert(-1, stringsAsBytes, level, &value);
      if (status == napi_ok) status = SetEntry(run, level, value);
      if (status != napi_ok) return status;
      api_.lua_settop(L_, -2);  // ... key
    }
    return SetRun(run);  // ...
  }

  // A run of elements of one object: in runValues_ from `base` on, the
  // object, a slot for the start index, then the values. The runs of nested
  // tables stack above it and are gone before it grows again.
  struct ElementRun {
    ElementRun(std::vector<napi_value>& allValues, napi_value object)
        : values(allValues), base(allValues.size()) {
      values.push_back(object);
      values.push_back(nullptr);
    }
    ~ElementRun() { values.resize(base); }
    ElementRun(const ElementRun&) = delete;
    ElementRun& operator=(const ElementRun&) = delete;

    std::size_t length() const { return values.size() - base - 2; }
    napi_value object() const { return values[base]; }

    std::vector<napi_value>& values;
    const std::size_t base;
    std::uint32_t start = 0;
  };

  napi_status AddElement(ElementRun& run, std::uint32_t index, napi_value value) {
    const std::size_t length = run.length();
    if (length > 0 && (index != run.start + length || length == kLongestRun)) {
      const napi_status status = SetRun(run);
      if (status != napi_ok) return status;
    }
    if (run.length() == 0) run.start = index;
    runValues_.push_back(value);
    return napi_ok;
  }

  napi_status SetRun(ElementRun& run) {
    const std::size_t length = run.length();
    if (length == 0) return napi_ok;
    napi_value* const values = runValues_.data() + run.base;
    const napi_value setter = length >= kShortestCalledRun ? Setter() : nullptr;
    napi_status status = napi_ok;
    if (setter == nullptr) {
      for (std::size_t i = 0; i < length && status == napi_ok; ++i) {
        status = napi_set_element(env_, values[0], run.start + static_cast<std::uint32_t>(i), values[2 + i]);
      }
    } else {
      napi_value receiver = nullptr;
      napi_value ignored = nullptr;
      status = napi_create_uint32(env_, run.start, &values[1]);
      if (status == napi_ok) status = napi_get_undefined(env_, &receiver);
      if (status == napi_ok)
        status = napi_call_function(env_, receiver, setter, length + 2, values, &ignored);
    }
    runValues_.resize(run.base + 2);
    return status;
  }

  napi_value Setter() {
    if (!setterLooked_) {
      setter_ = ElementSetter(env_);
      setterLooked_ = true;
    }
    return setter_;
  }

  // Sets the property that the key at -2 names. A key that truncates to a
  // non-negative int32 names the same property as an element index; a string
  // key met again (Lua interns strings, so the bytes' address tells) reuses
  // its JavaScript string, whose property name V8 has then already made.
  // Table keys are not converted: JavaScript names every object key alike,
  // and a key converted only to be named could throw (a toString that is no
  // function) or run whatever its conversion to a name calls.
  napi_status SetEntry(ElementRun& run, int level, napi_value value) {
    const napi_value object = run.object();
    const int keyType = api_.lua_type(L_, -2);
    const std::int32_t index = keyType == LUA_TNUMBER ? TruncateToInt32(api_.lua_tonumber(L_, -2)) : -1;
    if (keyType == LUA_TNUMBER && index >= 0) {
      return AddElement(run, static_cast<std::uint32_t>(index), value);
    }
    napi_value key = nullptr;
    napi_status status = SetRun(run);
    if (status != napi_ok) return status;
    switch (keyType) {
      case LUA_TNUMBER:
        status = napi_create_int32(env_, index, &key);
        break;
      case LUA_TSTRING:
        status = KeyString(&key);
        return status == napi_ok ? DefineProperty(object, key, value) : status;
      case LUA_TTABLE:
        status = ObjectKeyName(&key);
        return status == napi_ok ? DefineProperty(object, key, value) : status;
      default:
        status = Convert(-2, false, level, &key);
    }
    if (status != napi_ok) return status;
    return napi_set_property(env_, object, key, value);
  }

  // Defining a writable, enumerable, configurable property on the fresh
  // object gives what setting it would, with two differences that matter:
  // "__proto__" becomes an own data property, as JSON.parse makes it, instead
  // of choosing the result's prototype, and no setter of Object.prototype
  // runs. V8 also keeps an object's defined named properties in fast mode
  // longer than set ones.
  napi_status DefineProperty(napi_value object, napi_value key, napi_value value) {
    napi_property_descriptor descriptor = {};
    descriptor.name = key;
    descriptor.value = value;
    descriptor.attributes =
        static_cast<napi_property_attributes>(napi_writable | napi_enumerable | napi_configurable);
    return napi_define_properties(env_, object, 1, &descriptor);
  }

  // The name JavaScript gives every plain object used as a key, made once per walk.
  napi_status ObjectKeyName(napi_value* result) {
    if (objectKeyName_ == nullptr) {
      const napi_status status =
          napi_create_string_utf8(env_, "[object Object]", NAPI_AUTO_LENGTH, &objectKeyName_);
      if (status != napi_ok) return status;
    }
    *result = objectKeyName_;
    return napi_ok;
  }

  napi_status KeyString(napi_value* result) {
    std::size_t length = 0;
    const char* bytes = api_.lua_tolstring(L_, -2, &length);
    const auto found = keys_.find(bytes);
    if (found != keys_.end()) {
      *result = found->second;
      return napi_ok;
    }
    const napi_status status = napi_create_string_utf8(env_, bytes, length, result);
    if (status == napi_ok) keys_.emplace(bytes, *result);
    return status;
  }

  const LuaApi& api_;
  lua_State* const L_;
  const napi_env env_;
  const ConversionSupport& support_;
  std::uint32_t entriesLeft_;
  // Converted tables by identity; keys and values convert strings differently.
  std::unordered_map<const void*, napi_value> seen_[2];
  // Key strings by the address of their bytes: nothing runs on the Lua side
  // during the walk, so no string is collected and no address reused.
  std::unordered_map<const char*, napi_value> keys_;
  napi_value objectKeyName_ = nullptr;
  // The element runs being collected, innermost last.
  std::vector<napi_value> runValues_;
  napi_value setter_ = nullptr;
  bool setterLooked_ = false;
};

}  // namespace

napi_status ToJsValue(const LuaApi& api, lua_State* L, napi_env env, int position, bool stringsAsBytes,
                      const ConversionSupport& support, napi_value* result) {
  Converter converter(api, L, env, support);
  return converter.Convert(position, stringsAsBytes, 0, result);
}

}  // namespace luahost
