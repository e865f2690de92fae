#include "state/state_allocator.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>

// Everything here runs inside Lua's allocation calls: nothing may throw or
// raise, and a failure is a null result, which Lua turns into its own
// memory error.

namespace luahost {

bool StateAllocator::InstallOn(const OptionalLuaApi& optional, lua_State* L) {
  if (optional.lua_getallocf == nullptr || optional.lua_setallocf == nullptr) return false;
  void* originalData = nullptr;
  const lua_Alloc original = optional.lua_getallocf(L, &originalData);
  if (original == nullptr) return false;
  if (optional.lua_gc != nullptr) {
    const int kilobytes = optional.lua_gc(L, LUA_GCCOUNT, 0);
    const int bytes = optional.lua_gc(L, LUA_GCCOUNTB, 0);
    used_ = static_cast<std::size_t>(kilobytes) * 1024 + static_cast<std::size_t>(bytes);
    counts_ = true;
  }
  original_ = original;
  originalData_ = originalData;
  optional.lua_setallocf(L, &StateAllocator::Allocate, this);
  return true;
}

StateAllocator::~StateAllocator() {
  for (std::size_t i = 0; i < arenaCount_; ++i) std::free(reinterpret_cast<void*>(arenas_[i]));
  std::free(arenas_);
}

void* StateAllocator::Allocate(void* allocator, void* block, std::size_t oldSize, std::size_t newSize) {
  return static_cast<StateAllocator*>(allocator)->Reallocate(block, oldSize, newSize);
}

// Growth fails past the memory limit first, then where the run's watch
// refuses it (past its deadline, or its environment ending).
bool StateAllocator::Refuses(std::size_t oldSize, std::size_t newSize) {
  const std::size_t room = used_ < limit_ ? limit_ - used_ : 0;
  if (newSize - oldSize > room) {
    refused_ = true;
    return true;
  }
  return gate_ != nullptr && GrowthRefused(*gate_, newSize);
}

inline void* StateAllocator::Place(void* block, std::size_t oldSize, std::size_t newSize) {
  const bool ours = block != nullptr && IsSmall(oldSize) && Owns(block);
  if (block != nullptr && !ours && !IsSmall(newSize)) {
    return original_(originalData_, block, oldSize, newSize);
  }
  if (newSize == 0) {
    if (ours) Give(block, oldSize);
    return nullptr;
  }
  // A block of ours that keeps its size class stays where it is. One that
  // shrinks moves to a block of its new class, so that its own goes back to
  // the list it came from: left in place, it would join the smaller class's
  // list for good, and the larger class would be carved afresh every time a
  // chunk's arrays grow and are trimmed. Shrinking may not fail: where no
  // block can be had, it stays (and only then changes lists).
  if (ours && ClassOf(newSize) == ClassOf(oldSize)) return block;
  void* fresh = IsSmall(newSize) ? Take(newSize) : original_(originalData_, nullptr, 0, newSize);
  if (fresh == nullptr && ours && newSize < oldSize) return block;
  if (fresh == nullptr || block == nullptr) return fresh;
  std::memcpy(fresh, block, std::min(oldSize, newSize));
  if (ours) {
    Give(block, oldSize);
  } else {
    original_(originalData_, block, oldSize, 0);
  }
  return fresh;
}

// Lua's allocation contract: a null block is a new one (its old size
// meaningless), a new size of 0 frees, and a failed reallocation leaves the
// block as it was. The count changes only with what Lua itself counts: a
// block that was freed or (re)allocated.
void* StateAllocator::Reallocate(void* block, std::size_t oldSize, std::size_t newSize) {
  if (block == nullptr) oldSize = 0;
  // Only growth is refused: Lua counts on shrinking and freeing to succeed.
  if (guarded_ && newSize > oldSize && Refuses(oldSize, newSize)) return nullptr;
  void* const result = Place(block, oldSize, newSize);
  // In modular arithmetic: the count is read only where it started from Lua's
  // own (counts()), and then never falls below a block being freed.
  if (result != nullptr || newSize == 0) used_ += newSize - oldSize;
  return result;
}

void* StateAllocator::Take(std::size_t size) {
  const std::size_t sizeClass = ClassOf(size);
  void* block = freeLists_[sizeClass];
  if (block != nullptr) {
    std::memcpy(&freeLists_[sizeClass], block, sizeof(void*));
    return block;
  }
  const std::size_t bytes = sizeClass * kGranule;
  if (static_cast<std::size_t>(end_ - next_) < bytes && !AddArena()) return nullptr;
  block = next_;
  next_ += bytes;
  return block;
}

// A block may go to a list below the class it was taken from (it shrank in
// place when memory ran out); it is then at least as large as that list's
// blocks need.
void StateAllocator::Give(void* block, std::size_t size) {
  const std::size_t sizeClass = ClassOf(size);
  std::memcpy(block, &freeLists_[sizeClass], sizeof(void*));
  freeLists_[sizeClass] = block;
}

bool StateAllocator::Owns(const void* block) const {
  const auto address = reinterpret_cast<std::uintptr_t>(block);
  const std::uintptr_t* const begin = arenas_;
  const std::uintptr_t* const end = arenas_ + arenaCount_;
  const std::uintptr_t* const after = std::upper_bound(begin, end, address);
  return after != begin && address - after[-1] < kArenaSize;
}

// The rest of the newest arena is left unused: blocks are carved only from
// the newest one.
bool StateAllocator::AddArena() {
  if (arenaCount_ == arenaCapacity_) {
    const std::size_t capacity = arenaCapacity_ == 0 ? 16 : arenaCapacity_ * 2;
    void* grown = std::realloc(arenas_, capacity * sizeof(std::uintptr_t));
    if (grown == nullptr) return false;
    arenas_ = static_cast<std::uintptr_t*>(grown);
    arenaCapacity_ = capacity;
  }
  char* arena = static_cast<char*>(std::malloc(kArenaSize));
  if (arena == nullptr) return false;
  const auto address = reinterpret_cast<std::uintptr_t>(arena);
  std::uintptr_t* const end = arenas_ + arenaCount_;
  std::uintptr_t* const at = std::upper_bound(arenas_, end, address);
  std::memmove(at + 1, at, static_cast<std::size_t>(end - at) * sizeof(std::uintptr_t));
  *at = address;
  ++arenaCount_;
  next_ = arena;
  end_ = arena + kArenaSize;
  return true;
}

}  // namespace luahost
