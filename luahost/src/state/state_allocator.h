// StateAllocator: the one allocator of a Lua state, installed when the state
// is made. It keeps three things that every allocation passes: the pool, the
// count of the bytes the state holds, and the limit on them.
//
// The pool: compiling and running a chunk allocates and frees many small
// blocks (the function prototype, its arrays, strings, the closure), and the
// runtime's own allocator takes each from the C library's heap and gives it
// back, which costs more than the chunk itself where that heap is slow (under
// Wine, two thirds of a `return 1`). The pool keeps freed small blocks in
// lists by size and hands them out again; it gives its memory back only with
// the state.
//
// The state's first blocks come from the runtime's allocator (luaL_newstate
// makes the state with it), and so does every block above the pool's largest
// size: those go back to that allocator, which the pool tells from its own by
// address.
//
// The count starts from what Lua says the state holds when the allocator is
// installed and follows every allocation after, so it stays equal to Lua's
// own; it is the memory limit's measure and what the engine is told.
#ifndef LUAHOST_STATE_ALLOCATOR_H_
#define LUAHOST_STATE_ALLOCATOR_H_

#include <cstddef>
#include <cstdint>

#include "runtime/lua_api.h"
#include "state/run_watchdog.h"

// Under AddressSanitizer the pool hands every block to the runtime's
// allocator: a block kept in the pool's lists would hide a use after free
// inside Lua's heap from the sanitizer, which sees only malloc and free.
#if defined(__SANITIZE_ADDRESS__)
#define LUAHOST_POOL_BYPASSED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define LUAHOST_POOL_BYPASSED 1
#endif
#endif
#ifndef LUAHOST_POOL_BYPASSED
#define LUAHOST_POOL_BYPASSED 0
#endif

namespace luahost {

class StateAllocator {
 public:
  StateAllocator() = default;
  ~StateAllocator();

  StateAllocator(const StateAllocator&) = delete;
  StateAllocator& operator=(const StateAllocator&) = delete;

  // Becomes L's allocator when the runtime exports what that takes; false
  // with L left as it was. Counts only where lua_gc tells what L holds now.
  bool InstallOn(const OptionalLuaApi& optional, lua_State* L);
  bool installed() const { return original_ != nullptr; }
  bool counts() const { return counts_; }
  // The bytes the state holds; meaningful only when counts().
  std::size_t used() const { return used_; }

  // The most the state may hold while a run with a memory limit is in
  // progress; growth past it fails, and is remembered for TakeRefusal.
  void SetLimit(std::size_t bytes) {
    limit_ = bytes;
    Reguard();
  }
  void LiftLimit() {
    limit_ = kUnlimited;
    Reguard();
  }
  bool OverLimit() const { return used_ > limit_; }
  // Whether growth was refused since the last call.
  bool TakeRefusal() {
    const bool refused = refused_;
    refused_ = false;
    return refused;
  }

  // The watch whose word growth obeys (run_watchdog.h), or null for none:
  // set for as long as a run or a close is watched.
  void Gate(RunWatch* watch) {
    gate_ = watch;
    Reguard();
  }

 private:
  static constexpr std::size_t kUnlimited = static_cast<std::size_t>(-1);
  static constexpr std::size_t kGranule = 16;
  static constexpr std::size_t kClassCount = 32;  // blocks of up to 512 bytes
  static constexpr std::size_t kArenaSize = 64 * 1024;

  static void* Allocate(void* allocator, void* block, std::size_t oldSize, std::size_t newSize);

  // Whether growth must pass Refuses: a limit or a gate is set. One flag, so
  // that an allocation of an unlimited, unwatched run asks one question.
  void Reguard() { guarded_ = limit_ != kUnlimited || gate_ != nullptr; }
  bool Refuses(std::size_t oldSize, std::size_t newSize);
  void* Reallocate(void* block, std::size_t oldSize, std::size_t newSize);
  // The pool's part of a reallocation: where the block goes. Inlined into
  // Reallocate, which every allocation of the state passes.
  [[gnu::always_inline]] void* Place(void* block, std::size_t oldSize, std::size_t newSize);
  void* Take(std::size_t size);
  void Give(void* block, std::size_t size);
  bool Owns(const void* block) const;
  bool AddArena();
  static std::size_t ClassOf(std::size_t size) { return (size + kGranule - 1) / kGranule; }
  static bool IsSmall(std::size_t size) {
    return !LUAHOST_POOL_BYPASSED && size > 0 && ClassOf(size) < kClassCount;
  }

  lua_Alloc original_ = nullptr;
  void* originalData_ = nullptr;
  bool counts_ = false;
  std::size_t used_ = 0;
  std::size_t limit_ = kUnlimited;
  bool refused_ = false;  // growth failed at the limit since the last TakeRefusal
  RunWatch* gate_ = nullptr;
  bool guarded_ = false;
  void* freeLists_[kClassCount] = {};
  char* next_ = nullptr;  // the unused rest of the newest arena
  char* end_ = nullptr;
  // Arena start addresses, ascending; each arena is kArenaSize bytes.
  std::uintptr_t* arenas_ = nullptr;
  std::size_t arenaCount_ = 0;
  std::size_t arenaCapacity_ = 0;
};

}  // namespace luahost

#endif  // LUAHOST_STATE_ALLOCATOR_H_
