/*
 * Carries JavaScript values into Lua in two passes. Planning walks each value once into a flat
 * list of nodes, and pushing replays those nodes onto the Lua stack. Getters and helpers run, and
 * conversion errors are thrown as JavaScript exceptions, while planning; Lua errors for a full
 * stack or failed allocation arise only while pushing. Nodes name their bytes, numbers, entries
 * and functions by offsets into vectors shared by the whole plan, so growing those vectors
 * invalidates nothing. Add every root before pushing, and push while the Node-API handle scope of
 * the planned values is still open, since functions are kept as plain handles.
 */
#include "convert/js_to_lua.h"

#include <cmath>
#include <cstdio>
#include <cstring>

#include "bridges/js_function.h"
#include "interop/interop_call.h"
#include "interop/interop_env.h"
#include "interop/interop_state.h"
#include "interop/lua_function_handle.h"
#include "object/lua_object.h"
#include "state/host_helpers.h"
#include "state/run_scope.h"

namespace luahost {

namespace {

// Decides whether an error path can write the name as ".name". Only ASCII counts, so "a1" passes,
// while "", "1a" and any name with an accented letter go into brackets and quotes instead.
bool IsIdentifier(const std::string& name) {
  if (name.empty() || (name[0] >= '0' && name[0] <= '9')) return false;
  for (const char c : name) {
    const bool word =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '$';
    if (!word) return false;
  }
  return true;
}

std::string Utf8Of(napi_env env, napi_value value) {
  std::size_t length = 0;
  if (napi_get_value_string_utf8(env, value, nullptr, 0, &length) != napi_ok) return std::string();
  // The second call writes a terminating NUL as well, hence length + 1: it lands on the string's
  // own terminator. A failed read gives an empty name, which only affects the wording of a
  // message.
  std::string text(length, '\0');
  napi_get_value_string_utf8(env, value, &text[0], length + 1, &length);
  return text;
}

std::string Quoted(const std::string& text) {
  std::string out = "\"";
  for (const char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

// A BigInt's value as a double when the double holds it exactly: at most 53
// significant bits, and below 2^1024.
bool ExactDouble(int sign, const std::uint64_t* words, std::size_t count, double* result) {
  // Words come least significant first, so bit 3 of word 1 is position 67. The lowest set bit
  // matters as much as the highest, because trailing zeros go into the exponent and cost no
  // precision.
  int highest = -1;
  int lowest = -1;
  for (std::size_t i = 0; i < count; ++i) {
    if (words[i] == 0) continue;
    for (int bit = 0; bit < 64; ++bit) {
      if ((words[i] >> bit) & 1u) {
        const int position = static_cast<int>(i) * 64 + bit;
        if (lowest < 0) lowest = position;
        highest = position;
      }
    }
  }
  if (highest < 0) {
    *result = 0;
    return true;
  }
  // 2^53 + 2 has its set bits at 53 and 1, a distance of 52, and passes. 2^53 + 1 has them at 53
  // and 0 and is refused, as a double would round it.
  if (highest - lowest >= 53 || highest >= 1024) return false;
  double value = 0;
  // Gathers the bits from highest to lowest as a whole number of at most 53 bits, so no step
  // rounds, and then scales it. For 12 the positions are 3 and 2: value goes 1, 3, and ldexp(3, 2)
  // gives 12.
  for (int position = highest; position >= lowest; --position) {
    const std::uint64_t word = words[position / 64];
    value = value * 2 + static_cast<double>((word >> (position % 64)) & 1u);
  }
  value = std::ldexp(value, lowest);
  *result = sign != 0 ? -value : value;
  return true;
}

}  // namespace

ValuePlan::ValuePlan(LuaObject& object, napi_env env) : object_(object), env_(env) {}

// Returns an index, not a reference: planning a child adds nodes and may move the vector. The
// kinds that clear simple_ are those whose push allocates in Lua and can therefore raise. A node
// that changes kind later must clear it itself.
std::uint32_t ValuePlan::NewNode(Kind kind) {
  Node node;
  node.kind = kind;
  nodes_.push_back(node);
  if (kind == kString || kind == kTable || kind == kJsFunction) simple_ = false;
  return static_cast<std::uint32_t>(nodes_.size() - 1);
}

bool ValuePlan::Add(napi_value value, const char* root, int index) {
  rootName_ = root;
  rootIndex_ = index;
  // A failed Plan returns without popping its steps, because Fail needs them for the message, so
  // leftovers of an earlier root are dropped here. The map of visited objects is kept on purpose:
  // the same object passed as two roots becomes one Lua table.
  path_.clear();
  std::uint32_t node = 0;
  if (!Plan(value, 0, &node)) return false;
  roots_.push_back(node);
  return true;
}

void ValuePlan::AddBytes(const char* bytes, std::size_t length) {
  const std::uint32_t node = NewNode(kString);
  // The offset is taken before the append, so it marks where these bytes will start.
  nodes_[node].a = static_cast<std::uint32_t>(bytes_.size());
  nodes_[node].b = static_cast<std::uint32_t>(length);
  bytes_.append(bytes, length);
  roots_.push_back(node);
}

// The plan stores only the registry reference and neither takes nor releases it; it must still be
// valid when the node is pushed.
void ValuePlan::AddFunctionReference(int reference) {
  const std::uint32_t node = NewNode(kLuaFunction);
  nodes_[node].a = static_cast<std::uint32_t>(reference);
  roots_.push_back(node);
}

// Spells the way from the root to the current value. With root "args", index 0 and steps "user"
// and "first name" it gives args[0].user["first name"]. A negative root index adds no brackets.
std::string ValuePlan::PathText() {
  std::string text = rootName_;
  if (rootIndex_ >= 0) text += "[" + std::to_string(rootIndex_) + "]";
  for (const Step& step : path_) {
    // A step without a key is an array position, written zero-based as JavaScript counts it.
    if (step.key == nullptr) {
      text += "[" + std::to_string(step.index) + "]";
      continue;
    }
    napi_valuetype type = napi_undefined;
    napi_typeof(env_, step.key, &type);
    std::string name;
    if (type == napi_string) {
      name = Utf8Of(env_, step.key);
    } else if (type == napi_number) {
      double number = 0;
      napi_get_value_double(env_, step.key, &number);
      char buffer[32];
      // 17 significant digits tell any two doubles apart, at the price of long forms: a Map key of
      // 0.1 reads 0.10000000000000001.
      std::snprintf(buffer, sizeof buffer, "%.17g", number);
      name = buffer;
    }
    if (step.mapKey) {
      text += " (a key of the Map)";
    } else if (type == napi_string && IsIdentifier(name)) {
      text += "." + name;
    } else if (type == napi_string) {
      text += "[" + Quoted(name) + "]";
    } else if (type == napi_number) {
      text += "[" + name + "]";
    } else {
      text += "[a Map's key]";
    }
  }
  return text;
}

// Leaves the JavaScript exception pending and returns false, so that callers can write "return
// Fail(...)". It must run before the path steps are popped. A symbol under "when" gives
// "args[0].when is a symbol, which has no Lua counterpart".
bool ValuePlan::Fail(const char* what, bool range) {
  const std::string message = PathText() + " " + what;
  if (range) {
    napi_throw_range_error(env_, nullptr, message.c_str());
  } else {
    napi_throw_type_error(env_, nullptr, message.c_str());
  }
  return false;
}

napi_value ValuePlan::Helper(const char* name, napi_value* cache) {
  // A lookup that gave null is not remembered, so the next use asks again.
  if (*cache == nullptr) *cache = InteropHelper(env_, name);
  return *cache;
}

bool ValuePlan::CallHelper(const char* name, napi_value* cache, napi_value argument, napi_value* result) {
  const napi_value helper = Helper(name, cache);
  napi_value receiver = nullptr;
  // When the helper throws, the exception stays pending and the false result carries it up through
  // the planning calls.
  return helper != nullptr && napi_get_undefined(env_, &receiver) == napi_ok &&
         napi_call_function(env_, receiver, helper, 1, &argument, result) == napi_ok;
}

// Recurses through the object cases only, with depth counting the tables around the value.
// Children are planned in the order in which PushNode later pushes them; the handling of repeated
// objects relies on that.
bool ValuePlan::Plan(napi_value value, int depth, std::uint32_t* node) {
  napi_valuetype type = napi_undefined;
  if (napi_typeof(env_, value, &type) != napi_ok) return false;
  switch (type) {
    case napi_undefined:
    case napi_null:
      *node = NewNode(kNil);
      return true;
    case napi_boolean: {
      bool flag = false;
      if (napi_get_value_bool(env_, value, &flag) != napi_ok) return false;
      *node = NewNode(kBoolean);
      nodes_[*node].a = flag ? 1 : 0;
      return true;
    }
    case napi_number: {
      double number = 0;
      if (napi_get_value_double(env_, value, &number) != napi_ok) return false;
      *node = NewNode(kNumber);
      nodes_[*node].number = number;
      return true;
    }
    case napi_bigint:
      *node = NewNode(kNumber);
      return PlanBigInt(value, *node);
    case napi_string:
      *node = NewNode(kString);
      return PlanString(value, *node);
    case napi_function:
      return PlanFunction(value, node);
    case napi_object:
      return PlanObject(value, depth, node);
    case napi_symbol:
      return Fail("is a symbol, which has no Lua counterpart");
    default:
      return Fail("is a value that has no Lua counterpart");
  }
}

bool ValuePlan::PlanBigInt(napi_value value, std::uint32_t node) {
  std::size_t count = 0;
  // With both the sign and the words null, this call only asks for the number of words.
  if (napi_get_value_bigint_words(env_, value, nullptr, &count, nullptr) != napi_ok) return false;
  // One spare word keeps data() non-null for 0n, which has no words: Node-API rejects a null words
  // pointer once a sign is asked for.
  std::vector<std::uint64_t> words(count + 1);
  int sign = 0;
  if (napi_get_value_bigint_words(env_, value, &sign, &count, words.data()) != napi_ok) return false;
  if (!ExactDouble(sign, words.data(), count, &nodes_[node].number)) {
    return Fail("is a bigint that no Lua number holds exactly");
  }
  return true;
}

bool ValuePlan::PlanString(napi_value value, std::uint32_t node) {
  // Lone surrogates become U+FFFD, as TextEncoder makes them.
  std::size_t length = 0;
  if (napi_get_value_string_utf8(env_, value, nullptr, 0, &length) != napi_ok) return false;
  const std::size_t offset = bytes_.size();
  // Room for the terminating NUL that Node-API writes; the resize below drops it, so the next
  // string starts right after this one. Since the length is stored, NULs inside the text survive.
  bytes_.resize(offset + length + 1);
  std::size_t written = 0;
  if (napi_get_value_string_utf8(env_, value, &bytes_[offset], length + 1, &written) != napi_ok) return false;
  bytes_.resize(offset + written);
  nodes_[node].a = static_cast<std::uint32_t>(offset);
  nodes_[node].b = static_cast<std::uint32_t>(written);
  return true;
}

// ArrayBuffers and every view of one give their bytes, copied now: nothing
// that runs later (a getter met further on) can detach them under the push.
bool ValuePlan::PlanBytes(napi_value value, bool* done, std::uint32_t node) {
  void* data = nullptr;
  std::size_t length = 0;
  bool is = false;
  *done = true;
  if (napi_is_arraybuffer(env_, value, &is) == napi_ok && is) {
    if (napi_get_arraybuffer_info(env_, value, &data, &length) != napi_ok) return false;
  } else if (napi_is_typedarray(env_, value, &is) == napi_ok && is) {
    napi_typedarray_type type;
    std::size_t elements = 0;
    napi_value buffer = nullptr;
    std::size_t byteOffset = 0;
    if (napi_get_typedarray_info(env_, value, &type, &elements, &data, &buffer, &byteOffset) != napi_ok) {
      return false;
    }
    // Indexed by napi_typedarray_type, in that enum's order. The element count has to become
    // bytes: a Float32Array of 3 items gives 3 * 4 = 12. The data pointer already includes the
    // view's byte offset, so byteOffset goes unused.
    static const std::size_t kSizes[] = {1, 1, 1, 2, 2, 4, 4, 4, 8, 8, 8};
    length = elements * (static_cast<std::size_t>(type) < 11 ? kSizes[type] : 1);
  } else if (napi_is_dataview(env_, value, &is) == napi_ok && is) {
    napi_value buffer = nullptr;
    std::size_t byteOffset = 0;
    if (napi_get_dataview_info(env_, value, &length, &data, &buffer, &byteOffset) != napi_ok) return false;
  } else {
    *done = false;
    return true;
  }
  nodes_[node].kind = kString;
  // The node began as kNil, for which NewNode left simple_ alone.
  simple_ = false;
  nodes_[node].a = static_cast<std::uint32_t>(bytes_.size());
  nodes_[node].b = static_cast<std::uint32_t>(length);
  if (length > 0) bytes_.append(static_cast<const char*>(data), length);
  return true;
}

// Looks the value up among those already planned, handing over this node's index to be recorded
// for it. UINT32_MAX in seen means a first meeting; any other number is the index of the node that
// planned the value before.
bool ValuePlan::Visit(napi_value value, std::uint32_t node, std::uint32_t* seen) {
  *seen = UINT32_MAX;
  const napi_value visit = Helper("visit", &visit_);
  if (visit == nullptr) return Fail("cannot be converted: the module's helpers are missing");
  // Made on first need, so a plan of plain strings and numbers never pays for it.
  if (map_ == nullptr) {
    napi_value newMap = InteropHelper(env_, "newMap");
    napi_value receiver = nullptr;
    napi_get_undefined(env_, &receiver);
    if (newMap == nullptr || napi_call_function(env_, receiver, newMap, 0, nullptr, &map_) != napi_ok) {
      return false;
    }
  }
  napi_value args[3] = {map_, value, nullptr};
  napi_value previous = nullptr;
  napi_value receiver = nullptr;
  if (napi_create_uint32(env_, node, &args[2]) != napi_ok || napi_get_undefined(env_, &receiver) != napi_ok ||
      napi_call_function(env_, receiver, visit, 3, args, &previous) != napi_ok) {
    return false;
  }
  napi_valuetype type = napi_undefined;
  if (napi_typeof(env_, previous, &type) != napi_ok) return false;
  if (type == napi_number) napi_get_value_uint32(env_, previous, seen);
  return true;
}

bool ValuePlan::PlanFunction(napi_value value, std::uint32_t* node) {
  void* wrapped = nullptr;
  // Fails for an ordinary function, which then counts as a JavaScript one. Success alone proves
  // little, since another addon may have wrapped the object: only a pointer that
  // FindFunctionHandle knows is taken for a handle.
  if (napi_unwrap(env_, value, &wrapped) == napi_ok) {
    const LuaFunctionHandle* handle = FindFunctionHandle(env_, wrapped);
    if (handle != nullptr) {
      int reference = 0;
      // A registry reference has meaning only in its own Lua state, so the handle must yield one
      // for the state being pushed to. The Lua function then goes back as itself, not wrapped in a
      // JavaScript call. Repeats need no Visit, as the same reference pushes the same function.
      if (!HandleReferenceFor(*handle, object_, &reference)) {
        return Fail("is a Lua function handle of another Lua state, or of a state that was closed");
      }
      *node = NewNode(kLuaFunction);
      nodes_[*node].a = static_cast<std::uint32_t>(reference);
      return true;
    }
  }
  *node = NewNode(kJsFunction);
  std::uint32_t seen = 0;
  if (!Visit(value, *node, &seen)) return false;
  if (seen != UINT32_MAX) {
    MarkSeenAgain(*node, seen);
    return true;
  }
  nodes_[*node].a = static_cast<std::uint32_t>(jsFunctions_.size());
  jsFunctions_.push_back(value);
  return true;
}

// `node` stands for the value that `seen` planned already: both push the
// same Lua value, which the push keeps in a slot of its own.
void ValuePlan::MarkSeenAgain(std::uint32_t node, std::uint32_t seen) {
  nodes_[node].kind = kSeen;
  nodes_[node].a = seen;
  Node& original = nodes_[seen];
  // Slots count from 1 and are given out at the second meeting. In {a: o, b: o, c: o} the node of
  // o gets slot 1 at b, and c reuses it, so sharedCount_ stays 1.
  if (!original.shared) original.slot = ++sharedCount_;
  original.shared = true;
}

bool ValuePlan::PlanObject(napi_value value, int depth, std::uint32_t* node) {
  *node = NewNode(kNil);
  bool done = false;
  // Comes before the depth check and Visit: bytes have no children, and Lua compares strings by
  // content, so a buffer met twice can simply be copied twice.
  if (!PlanBytes(value, &done, *node)) return false;
  if (done) return true;
  // Bounds the recursion of both passes. The root has depth 0. A cycle does not run into this
  // limit by itself, because Visit stops at the second meeting.
  if (depth >= kMaxValueDepth) return Fail("is nested deeper than 200 levels", true);
  std::uint32_t seen = 0;
  // The index must be recorded before any child is planned; otherwise an object that contains
  // itself would be walked until the depth limit.
  if (!Visit(value, *node, &seen)) return false;
  if (seen != UINT32_MAX) {
    MarkSeenAgain(*node, seen);
    return true;
  }
  nodes_[*node].kind = kTable;
  simple_ = false;
  bool isArray = false;
  if (napi_is_array(env_, value, &isArray) != napi_ok) return false;
  if (isArray) return PlanArray(value, depth, *node);
  napi_value prototype = nullptr;
  napi_valuetype prototypeType = napi_undefined;
  if (napi_get_prototype(env_, value, &prototype) != napi_ok ||
      napi_typeof(env_, prototype, &prototypeType) != napi_ok) {
    return false;
  }
  // Plain means a null prototype or the very Object.prototype that the helper gives. A class
  // instance has another prototype and goes on to the Map test.
  bool plain = prototypeType == napi_null;
  const napi_value objectPrototype = Helper("objectPrototype", &objectPrototype_);
  if (!plain && objectPrototype != nullptr &&
      napi_strict_equals(env_, prototype, objectPrototype, &plain) != napi_ok) {
    return false;
  }
  if (plain) return PlanPlain(value, depth, *node);
  napi_value entries = nullptr;
  napi_valuetype entriesType = napi_undefined;
  if (!CallHelper("mapEntries", &mapEntries_, value, &entries) ||
      napi_typeof(env_, entries, &entriesType) != napi_ok) {
    return false;
  }
  // An array has the type napi_object, so this accepts the list of a Map's entries; any other
  // answer means the value is not a Map.
  if (entriesType == napi_object) return PlanMap(entries, depth, *node);
  return Fail(
      "is an object that is not plain (a class instance, a Date, a Promise, ...), "
      "which has no Lua counterpart");
}

// The entries of one table gather on pendingEntries_ while its values plan
// (their own tables' entries stack above them and leave before it grows
// again), then move to entries_ in one piece.
void ValuePlan::CommitEntries(std::uint32_t node, std::size_t start) {
  // PushNode reads a table's entries as one run, so they may not mix with those of nested tables.
  // For {a: 1, b: {c: 2}} the inner table commits first, with a = 0 and b = 1; the outer one
  // follows with a = 1 and b = 2.
  nodes_[node].a = static_cast<std::uint32_t>(entries_.size());
  nodes_[node].b = static_cast<std::uint32_t>(pendingEntries_.size() - start);
  entries_.insert(entries_.end(), pendingEntries_.begin() + start, pendingEntries_.end());
  pendingEntries_.resize(start);
}

// Arrays of this many items and more are first tried as numbers only, read
// by one call of a helper into a Float64Array: reading item by item through
// Node-API costs several times as much.
constexpr std::uint32_t kShortestNumberArray = 16;

bool ValuePlan::PlanNumbers(napi_value value, std::uint32_t length, std::uint32_t node, bool* done) {
  *done = false;
  napi_value numbers = nullptr;
  bool isTyped = false;
  if (!CallHelper("numbersOf", &numbersOf_, value, &numbers) ||
      napi_is_typedarray(env_, numbers, &isTyped) != napi_ok) {
    return false;
  }
  // Not a failure: done stays false and PlanArray goes item by item, which also finds the position
  // of an item that cannot be converted.
  if (!isTyped) return true;
  napi_typedarray_type type;
  std::size_t count = 0;
  void* data = nullptr;
  napi_value buffer = nullptr;
  std::size_t offset = 0;
  if (napi_get_typedarray_info(env_, numbers, &type, &count, &data, &buffer, &offset) != napi_ok ||
      type != napi_float64_array || count != length) {
    return true;
  }
  const double* items = static_cast<const double*>(data);
  // Here a is an offset into numbers_, not entries_, and the items get no nodes of their own. The
  // values are copied at once, so the typed array is not needed after this call.
  nodes_[node].numbers = true;
  nodes_[node].a = static_cast<std::uint32_t>(numbers_.size());
  nodes_[node].b = length;
  nodes_[node].c = length;
  numbers_.insert(numbers_.end(), items, items + count);
  *done = true;
  return true;
}

bool ValuePlan::PlanArray(napi_value value, int depth, std::uint32_t node) {
  std::uint32_t length = 0;
  if (napi_get_array_length(env_, value, &length) != napi_ok) return false;
  if (length >= kShortestNumberArray) {
    bool done = false;
    if (!PlanNumbers(value, length, node, &done)) return false;
    if (done) return true;
  }
  const std::size_t start = pendingEntries_.size();
  path_.push_back(Step());
  // The length was read once, before any getter ran. Items that a getter removes meanwhile read as
  // undefined and become nil.
  for (std::uint32_t i = 0; i < length; ++i) {
    napi_value item = nullptr;
    if (napi_get_element(env_, value, i, &item) != napi_ok) return false;
    path_.back().index = i;
    std::uint32_t child = 0;
    if (!Plan(item, depth + 1, &child)) return false;
    pendingEntries_.push_back(Entry{kArrayKey, child});
  }
  path_.pop_back();
  CommitEntries(node, start);
  // Marks the entries as array items, whose position stands for the key. PushNode compares its
  // counter with c to choose between the two ways of setting an entry.
  nodes_[node].c = length;
  return true;
}

bool ValuePlan::PlanPlain(napi_value value, int depth, std::uint32_t node) {
  napi_value keys = nullptr;
  std::uint32_t count = 0;
  // Only own, enumerable, string-named properties are taken. Index-like names stay strings, so {1:
  // "x"} is read in Lua as t["1"], not t[1].
  if (napi_get_all_property_names(env_, value, napi_key_own_only,
                                  static_cast<napi_key_filter>(napi_key_enumerable | napi_key_skip_symbols),
                                  napi_key_numbers_to_strings, &keys) != napi_ok ||
      napi_get_array_length(env_, keys, &count) != napi_ok) {
    return false;
  }
  const std::size_t start = pendingEntries_.size();
  path_.push_back(Step());
  for (std::uint32_t i = 0; i < count; ++i) {
    napi_value key = nullptr;
    napi_value item = nullptr;
    if (napi_get_element(env_, keys, i, &key) != napi_ok) return false;
    // Set before the property is read and planned, so that an error below names this property.
    path_.back().key = key;
    if (napi_get_property(env_, value, key, &item) != napi_ok) return false;
    const std::uint32_t keyNode = NewNode(kString);
    if (!PlanString(key, keyNode)) return false;
    std::uint32_t child = 0;
    if (!Plan(item, depth + 1, &child)) return false;
    pendingEntries_.push_back(Entry{keyNode, child});
  }
  path_.pop_back();
  CommitEntries(node, start);
  return true;
}

bool ValuePlan::PlanMap(napi_value entries, int depth, std::uint32_t node) {
  std::uint32_t count = 0;
  if (napi_get_array_length(env_, entries, &count) != napi_ok) return false;
  const std::size_t start = pendingEntries_.size();
  path_.push_back(Step());
  // Keys and values alternate in the list: k1, v1, k2, v2. Different keys can meet in Lua: 1 and
  // 1n both become the number 1, and the later entry then replaces the earlier.
  for (std::uint32_t i = 0; i + 1 < count; i += 2) {
    napi_value key = nullptr;
    napi_value item = nullptr;
    if (napi_get_element(env_, entries, i, &key) != napi_ok ||
        napi_get_element(env_, entries, i + 1, &item) != napi_ok) {
      return false;
    }
    path_.back().key = key;
    // While the key itself is being planned, an error is worded as being about a key of the Map;
    // for the value the flag is off again and the key becomes part of the path.
    path_.back().mapKey = true;
    std::uint32_t keyNode = 0;
    if (!Plan(key, depth + 1, &keyNode)) return false;
    // The reference is used only until the next Plan call, which may move the nodes. Lua raises an
    // error for a nil or NaN key, so such keys are refused here, where the path can still be told.
    const Node& planned = nodes_[keyNode];
    if (planned.kind == kNil || (planned.kind == kNumber && std::isnan(planned.number))) {
      return Fail("is undefined, null or NaN, which cannot be a key of a Lua table");
    }
    path_.back().mapKey = false;
    std::uint32_t child = 0;
    if (!Plan(item, depth + 1, &child)) return false;
    pendingEntries_.push_back(Entry{keyNode, child});
  }
  path_.pop_back();
  CommitEntries(node, start);
  return true;
}

// --- pushing -----------------------------------------------------------------

void ValuePlan::PushNode(lua_State* L, std::uint32_t index, int slots) {
  const LuaApi& api = object_.api;
  const InteropLuaApi& lua = object_.interop->api;
  // Nodes are not added while pushing, so this reference holds through the recursion. Every kind
  // leaves exactly one value on the stack.
  const Node& node = nodes_[index];
  switch (node.kind) {
    case kNil:
      api.lua_pushnil(L);
      return;
    case kBoolean:
      lua.lua_pushboolean(L, static_cast<int>(node.a));
      return;
    case kNumber:
      lua.lua_pushnumber(L, node.number);
      return;
    case kString:
      lua.lua_pushlstring(L, bytes_.data() + node.a, node.b);
      return;
    case kSeen:
      // The original is already in its slot, because pushing follows the order of planning.
      lua.lua_rawgeti(L, slots, static_cast<int>(nodes_[node.a].slot));
      return;
    case kLuaFunction:
      lua.lua_rawgeti(L, LUA_REGISTRYINDEX, static_cast<int>(node.a));
      return;
    case kJsFunction:
      PushJsFunction(L, object_, env_, jsFunctions_[node.a]);
      break;
    case kTable: {
      // Each open table holds itself, a key and a value.
      if (lua.lua_checkstack(L, 4) == 0) api.luaL_error(L, "a value nested too deeply for the Lua stack");
      // Sizes the array part and the hash part up front: an array of 3 items asks for 3 and 0.
      lua.lua_createtable(L, static_cast<int>(node.c), static_cast<int>(node.b - node.c));
      // Stored before the table is filled: with o.self = o, the kSeen node inside reads this slot
      // while the table is still open.
      if (node.shared) {
        api.lua_pushvalue(L, -1);
        lua.lua_rawseti(L, slots, static_cast<int>(node.slot));
      }
      if (node.numbers) {
        const double* items = numbers_.data() + node.a;
        for (std::uint32_t i = 0; i < node.c; ++i) {
          lua.lua_pushnumber(L, items[i]);
          lua.lua_rawseti(L, -2, static_cast<int>(i + 1));
        }
        return;
      }
      for (std::uint32_t i = 0; i < node.b; ++i) {
        const Entry entry = entries_[node.a + i];
        if (i < node.c) {
          // The position is skipped, not closed up: [1, undefined, 3] sets t[1] and t[3].
          if (nodes_[entry.value].kind == kNil) continue;
          PushNode(L, entry.value, slots);
          lua.lua_rawseti(L, -2, static_cast<int>(i + 1));
        } else {
          PushNode(L, entry.key, slots);
          PushNode(L, entry.value, slots);
          lua.lua_rawset(L, -3);
        }
      }
      return;
    }
  }
  // Only JavaScript functions come this far; the other kinds have returned. A repeated function
  // thus stays one Lua closure, equal to itself.
  if (node.shared) {
    api.lua_pushvalue(L, -1);
    lua.lua_rawseti(L, slots, static_cast<int>(node.slot));
  }
}

// Must run where a Lua error is caught, as nearly every step may raise. The order is the stack
// check, the slots table, then the roots.
int ValuePlan::Push(lua_State* L) {
  const InteropLuaApi& lua = object_.interop->api;
  int slots = 0;
  if (lua.lua_checkstack(L, static_cast<int>(roots_.size()) + 4) == 0) {
    object_.api.luaL_error(L, "too many values for the Lua stack");
  }
  if (sharedCount_ > 0) {
    lua.lua_createtable(L, static_cast<int>(sharedCount_), 0);
    // An absolute index, since a relative one would shift with every push. The table stays below
    // the roots and is left behind when the C function returns its topmost values.
    slots = object_.api.lua_gettop(L);
  }
  const InteropLuaApi& globals = lua;
  for (std::size_t i = 0; i < roots_.size(); ++i) {
    PushNode(L, roots_[i], slots);
    // Swaps the first root, a name, for the global it names before the others are pushed: "print"
    // and 1 become the function and 1. This access is not raw, so a metamethod on the globals
    // table may run script code.
    if (i == 0 && lookUpFirst_) globals.lua_gettable(L, LUA_GLOBALSINDEX);
  }
  // Takes the two topmost values as name and value and pops both.
  if (assignGlobal_) globals.lua_settable(L, LUA_GLOBALSINDEX);
  return results();
}

// Nil, booleans, numbers and registry references allocate nothing.
void ValuePlan::PushUnprotected(lua_State* L) {
  // For plans with simple_ still set. Those have no shared nodes, so the slots index 0 is never
  // read. The stack is not checked here: the caller needs a free place for each root.
  for (const std::uint32_t root : roots_) PushNode(L, root, 0);
}

int ValuePlan::PushProtected(lua_State* L) {
  const RunScope* const scope = RunScope::Innermost();
  InteropState* const interop = scope != nullptr ? scope->object().interop : nullptr;
  if (interop == nullptr) return 0;
  ValuePlan* const plan = interop->planToPush;
  // Taken out before the push begins, so a nested call made by a metamethod does not find this
  // plan again.
  interop->planToPush = nullptr;
  return plan != nullptr ? plan->Push(L) : 0;
}

// On success results() values are on the stack, on failure the error value alone, and the status
// tells which. handler is the stack index of the message handler, or 0 for none.
int ValuePlan::PushInProtectedCall(lua_State* L, int handler) {
  const LuaApi& api = object_.api;
  api.lua_getfield(L, LUA_REGISTRYINDEX, kPushValuesKey);
  // The called function gets no arguments, so the plan travels through the interop state.
  object_.interop->planToPush = this;
  const int status = api.lua_pcall(L, 0, results(), handler);
  // Needed when the call fails before PushProtected has taken the plan: the pointer must not
  // outlive this object.
  object_.interop->planToPush = nullptr;
  return status;
}

}  // namespace luahost
