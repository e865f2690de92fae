/*
 * The session's open files (see open_files.h): one list of records, each
 * naming the state that opened it by the state's registry (which all its
 * threads share and no script can replace), guarded by the session's lock.
 * Nothing is closed while the lock is held: closing a pipe waits for its
 * process.
 */
#define LUA_LIB
#include "open_files.h"

#include <errno.h>
#include <string.h>

#include "platform.h"

struct open_file {
  const void *owner; /* the registry of the state that opened it */
  open_file *previous;
  open_file *next;
  open_file_kind kind;
  FILE *host;         /* a host stream, or NULL */
  romfs_image *image; /* an image file's reference, or NULL */
  void *copy;         /* an image file's text copy, or NULL */
  size_t copySize;
};

/* Guarded by the session's lock. */
static open_file *first;
static size_t count;

static const void *owner_of(lua_State *L) {
  return lua_topointer(L, LUA_REGISTRYINDEX);
}

static void *reallocate(lua_State *L, void *block, size_t oldSize, size_t newSize) {
  void *data;
  lua_Alloc allocate = lua_getallocf(L, &data);
  return allocate(data, block, oldSize, newSize);
}

void *open_files_alloc(lua_State *L, size_t size) {
  void *block = reallocate(L, NULL, 0, size);
  if (block == NULL) {
    /* Lua 5.1 does not collect when memory is refused; what scripts dropped may free enough. */
    lua_gc(L, LUA_GCCOLLECT, 0);
    block = reallocate(L, NULL, 0, size);
  }
  return block;
}

void open_files_free(lua_State *L, void *block, size_t size) {
  if (block != NULL) reallocate(L, block, size, 0);
}

static int link_below_cap(open_file *file) {
  int linked = 0;
  platform_lock_session();
  if (count < OPEN_FILES_MAX) {
    file->previous = NULL;
    file->next = first;
    if (first != NULL) first->previous = file;
    first = file;
    count++;
    linked = 1;
  }
  platform_unlock_session();
  return linked;
}

static void unlink_locked(open_file *file) {
  if (file->previous != NULL) file->previous->next = file->next;
  else first = file->next;
  if (file->next != NULL) file->next->previous = file->previous;
  count--;
}

int open_files_reserve(lua_State *L, open_file **out) {
  open_file *file = (open_file *)open_files_alloc(L, sizeof *file);
  if (file == NULL) return ENOMEM;
  memset(file, 0, sizeof *file);
  file->owner = owner_of(L);
  if (!link_below_cap(file)) {
    /* Files that the state's scripts dropped without closing close when collected. */
    lua_gc(L, LUA_GCCOLLECT, 0);
    if (!link_below_cap(file)) {
      open_files_free(L, file, sizeof *file);
      return EMFILE;
    }
  }
  *out = file;
  return 0;
}

void open_files_hold_host(open_file *file, open_file_kind kind, FILE *host) {
  file->kind = kind;
  file->host = host;
}

void open_files_hold_image(open_file *file, romfs_image *image, void *copy, size_t copySize) {
  file->kind = OPEN_FILE_IMAGE;
  file->image = image;
  file->copy = copy;
  file->copySize = copySize;
}

/* Closes what an unlinked record holds and frees it; errno stays fclose's. */
static int release(lua_State *L, open_file *file) {
  int ok = 1;
  int error;
  errno = 0;
  if (file->host != NULL) {
    ok = file->kind == OPEN_FILE_PIPE ? lua_pclose(L, file->host) : fclose(file->host) == 0;
  }
  error = errno;
  if (file->image != NULL) romfs_release(file->image);
  open_files_free(L, file->copy, file->copySize);
  open_files_free(L, file, sizeof *file);
  errno = error;
  return ok;
}

int open_files_close(lua_State *L, open_file *file) {
  platform_lock_session();
  unlink_locked(file);
  platform_unlock_session();
  return release(L, file);
}

void runtime_state_closing(lua_State *L) {
  const void *owner = owner_of(L);
  open_file *mine = NULL;
  open_file *file;
  open_file *next;
  platform_lock_session();
  for (file = first; file != NULL; file = next) {
    next = file->next;
    if (file->owner == owner) {
      unlink_locked(file);
      file->next = mine;
      mine = file;
    }
  }
  platform_unlock_session();
  for (file = mine; file != NULL; file = next) {
    next = file->next;
    release(L, file);
  }
}
