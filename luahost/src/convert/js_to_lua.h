// JavaScript values to Lua: a value is first read into a plan (all the
// JavaScript it sets off, getters included, runs then, and every value that
// has no Lua counterpart fails there, before the state is touched), and the
// plan is then pushed inside a protected call, where an allocation that fails
// raises a Lua error without crossing any frame of ours that owns memory.
#ifndef LUAHOST_JS_TO_LUA_H_
#define LUAHOST_JS_TO_LUA_H_

#include <node_api.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "runtime/lua_api.h"

namespace luahost {

class LuaObject;

constexpr int kMaxValueDepth = 200;

class ValuePlan {
 public:
  ValuePlan(LuaObject& object, napi_env env);
  ValuePlan(const ValuePlan&) = delete;
  ValuePlan& operator=(const ValuePlan&) = delete;

  // Adds a value pushed in the order added. `root` names it in messages
  // ("queue", "args"), `index` >= 0 adds "[index]". False with a TypeError or
  // RangeError pending when the value cannot be converted.
  bool Add(napi_value value, const char* root, int index = -1);
  // Adds a text of bytes (a global's name).
  void AddBytes(const char* bytes, std::size_t length);
  // A registry reference to a Lua function (a handle's).
  void AddFunctionReference(int reference);

  // The first value (a text) is a global's name, looked up before the rest
  // are pushed; or the two values are a name and what to assign to it.
  void LookUpFirstAsGlobal() {
    lookUpFirst_ = true;
    simple_ = false;
  }
  void AssignToGlobal() {
    assignGlobal_ = true;
    simple_ = false;
  }

  // How many values the pushing leaves on the stack.
  int results() const { return assignGlobal_ ? 0 : static_cast<int>(roots_.size()); }
  // At most this many simple values push unprotected: the stack has
  // LUA_MINSTACK free slots at the host's level, and they need no growth.
  static constexpr std::size_t kMostSimpleValues = 12;
  bool PushableUnprotected() const { return simple_ && roots_.size() <= kMostSimpleValues; }
  void PushUnprotected(lua_State* L);

  // Pushes the values inside a protected call (with the message handler at
  // `handler`, or none for 0); not 0 when that failed, with the error on top.
  int PushInProtectedCall(lua_State* L, int handler);

  // The lua_CFunction, kept in the registry, that the protected call runs.
  static int PushProtected(lua_State* L);

 private:
  enum Kind : std::uint8_t { kNil, kBoolean, kNumber, kString, kTable, kSeen, kJsFunction, kLuaFunction };
  struct Node {
    Kind kind = kNil;
    bool shared = false;   // met again: kept in the slot table while pushing
    bool numbers = false;  // a table of c numbers at numbers_[a...], 1..c
    std::uint32_t a = 0;   // string: offset; table: first entry; seen: node; function: index
    std::uint32_t b = 0;   // string: length; table: entries
    std::uint32_t c = 0;   // table: how many entries are the array part
    double number = 0;
    std::uint32_t slot = 0;
  };
  struct Entry {
    std::uint32_t key;    // a node, or kArrayKey for the array part's next index
    std::uint32_t value;  // a node
  };
  static constexpr std::uint32_t kArrayKey = UINT32_MAX;
  // One step of the path from the value handed in, for messages.
  struct Step {
    napi_value key = nullptr;  // a property name or a Map's key, or null
    std::int64_t index = -1;   // an array index, when key is null
    bool mapKey = false;       // the step is a Map's key itself
  };

  bool Plan(napi_value value, int depth, std::uint32_t* node);
  bool PlanObject(napi_value value, int depth, std::uint32_t* node);
  bool PlanArray(napi_value value, int depth, std::uint32_t node);
  bool PlanNumbers(napi_value value, std::uint32_t length, std::uint32_t node, bool* done);
  bool PlanPlain(napi_value value, int depth, std::uint32_t node);
  bool PlanMap(napi_value entries, int depth, std::uint32_t node);
  void MarkSeenAgain(std::uint32_t node, std::uint32_t seen);
  // Moves the entries gathered since `start` to the table `node`.
  void CommitEntries(std::uint32_t node, std::size_t start);
  bool PlanFunction(napi_value value, std::uint32_t* node);
  bool PlanBytes(napi_value value, bool* done, std::uint32_t node);
  bool PlanString(napi_value value, std::uint32_t node);
  bool PlanBigInt(napi_value value, std::uint32_t node);
  // The id of an object met before, or the new id registered for it.
  bool Visit(napi_value value, std::uint32_t node, std::uint32_t* seen);
  std::uint32_t NewNode(Kind kind);
  bool Fail(const char* what, bool range = false);
  std::string PathText();
  napi_value Helper(const char* name, napi_value* cache);
  // Calls that helper with one argument; false when it could not be called.
  bool CallHelper(const char* name, napi_value* cache, napi_value argument, napi_value* result);

  int Push(lua_State* L);
  void PushNode(lua_State* L, std::uint32_t index, int slots);

  LuaObject& object_;
  const napi_env env_;
  std::vector<Node> nodes_;
  std::vector<Entry> entries_;
  std::vector<std::uint32_t> roots_;
  std::vector<napi_value> jsFunctions_;
  std::string bytes_;
  std::vector<double> numbers_;
  std::vector<Step> path_;
  const char* rootName_ = "";
  int rootIndex_ = -1;
  std::uint32_t sharedCount_ = 0;
  bool simple_ = true;
  bool lookUpFirst_ = false;
  bool assignGlobal_ = false;
  napi_value map_ = nullptr;
  napi_value visit_ = nullptr;
  napi_value objectPrototype_ = nullptr;
  napi_value mapEntries_ = nullptr;
  napi_value numbersOf_ = nullptr;
  std::vector<Entry> pendingEntries_;
};

}  // namespace luahost

#endif  // LUAHOST_JS_TO_LUA_H_
