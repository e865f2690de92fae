#include "bridges/confinement.h"

#include <cstddef>
#include <mutex>

#include "object/lua_object.h"

namespace luahost {

namespace {

// One loaded copy of a library has one handle in the process, on every
// thread. The record is never cleared: a library unloaded and loaded again
// starts an open session, which then counts as confined, the safe mistake.
constexpr std::size_t kTrackedLibraries = 64;

struct RootRecord {
  std::mutex mutex;
  LibraryHandle libraries[kTrackedLibraries] = {};
  std::size_t count = 0;
  bool overflowed = false;  // then every library counts as confined
};

// Never destroyed: a Worker may ask while the process exits.
RootRecord& TheRecord() {
  static RootRecord* const record = new RootRecord;
  return *record;
}

bool Recorded(const RootRecord& record, LibraryHandle library) {
  for (std::size_t i = 0; i < record.count; ++i) {
    if (record.libraries[i] == library) return true;
  }
  return record.overflowed;
}

}  // namespace

void NoteRootAsked(LibraryHandle library) noexcept {
  RootRecord& record = TheRecord();
  std::lock_guard<std::mutex> lock(record.mutex);
  if (Recorded(record, library)) return;
  if (record.count == kTrackedLibraries) {
    record.overflowed = true;
  } else {
    record.libraries[record.count++] = library;
  }
}

bool SessionConfined(const LuaObject& object) noexcept {
  if (object.optional.isSessionConfined != nullptr) return object.optional.isSessionConfined() != 0;
  RootRecord& record = TheRecord();
  std::lock_guard<std::mutex> lock(record.mutex);
  return Recorded(record, object.library);
}

}  // namespace luahost
