/*
 * Behaviour that only the test fixtures built from these sources have.
 * FIXTURE_NULL_NEWSTATE: luaL_newstate fails, as it does when no memory is left.
 * FIXTURE_WITHOUT_OPENAT2: confined files resolve names as on a kernel that
 * cannot resolve them below the root (before Linux 5.6).
 * FIXTURE_OBSERVED: the runtime reports what reached it in the process
 * environment, which outlives the library and which the host process reads:
 *   LUAHOST_FIXTURE_CALLS      one entry per extension call, separated by
 *                              spaces: the name, then ":" and the argument's
 *                              bytes in hex for each argument
 *   LUAHOST_FIXTURE_RESULT     when set and not empty, mountROMFS, umountROMFS
 *                              and initVROOTUTF8 return this number instead of
 *                              doing their work
 *   LUAHOST_FIXTURE_LOADS, LUAHOST_FIXTURE_UNLOADS, LUAHOST_FIXTURE_CLOSES,
 *   LUAHOST_FIXTURE_SHUTDOWNS  counts of library loads and unloads, of
 *                              lua_close calls and of the runtime's own
 *                              system.shutdown calls
 * The fixture is built with HIDE for the wrapped names, so that the wrappers
 * below are what the host binds while the originals keep working inside.
 */
#define LUA_LIB
#include "lua.h"
#include "lauxlib.h"
#include "lualib.h"

#include "fixtures.h"

#ifdef FIXTURE_NULL_NEWSTATE
#undef luaL_newstate
LUALIB_API lua_State *luaL_newstate(void) {
  return NULL;
}
#endif

#ifdef FIXTURE_OBSERVED
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "platform.h"
#include "runtime_export.h"

/* The name that HIDE gave the original. */
#define ORIGINAL(name) name##_not_exported

int ORIGINAL(mountROMFS)(const char *image, const char *mountPoint);
int ORIGINAL(umountROMFS)(const char *mountPoint);
int ORIGINAL(initVROOTUTF8)(const char *path);
void ORIGINAL(resetScore)(void);
#undef mountROMFS
#undef umountROMFS
#undef initVROOTUTF8
#undef resetScore
#undef lua_close
#undef luaL_openlibs

/* Large enough for what a test journals; Windows allows 32767 characters. */
#define JOURNAL_SIZE 32767

static void count(const char *counter) {
  char text[32];
  long value = 0;
  if (platform_get_env(counter, text, sizeof text)) value = strtol(text, NULL, 10);
  snprintf(text, sizeof text, "%ld", value + 1);
  platform_set_env(counter, text);
}

static size_t append_hex(char *out, size_t at, const char *bytes) {
  static const char digits[] = "0123456789abcdef";
  const unsigned char *byte;
  for (byte = (const unsigned char *)bytes; *byte != 0 && at + 2 < JOURNAL_SIZE; byte++) {
    out[at++] = digits[*byte >> 4];
    out[at++] = digits[*byte & 0xf];
  }
  return at;
}

/* Appends "name:hex:hex" for the call; arguments after a NULL are not given. */
static void journal(const char *name, const char *first, const char *second) {
  static char entries[JOURNAL_SIZE];
  const char *arguments[2];
  size_t at;
  size_t i;
  arguments[0] = first;
  arguments[1] = second;
  if (!platform_get_env("LUAHOST_FIXTURE_CALLS", entries, sizeof entries)) entries[0] = '\0';
  at = strlen(entries);
  if (at > 0 && at + 1 < JOURNAL_SIZE) entries[at++] = ' ';
  for (i = 0; name[i] != 0 && at + 1 < JOURNAL_SIZE; i++) entries[at++] = name[i];
  for (i = 0; i < 2 && arguments[i] != NULL; i++) {
    if (at + 1 < JOURNAL_SIZE) entries[at++] = ':';
    at = append_hex(entries, at, arguments[i]);
  }
  entries[at] = '\0';
  platform_set_env("LUAHOST_FIXTURE_CALLS", entries);
}

/* 1 and the forced result in *result when the tests asked for one. */
static int forced_result(int *result) {
  char text[32];
  if (!platform_get_env("LUAHOST_FIXTURE_RESULT", text, sizeof text) || text[0] == '\0') return 0;
  *result = (int)strtol(text, NULL, 0);
  return 1;
}

RUNTIME_EXPORT int mountROMFS(const char *image, const char *mountPoint) {
  int result;
  journal("mountROMFS", image, mountPoint);
  return forced_result(&result) ? result : ORIGINAL(mountROMFS)(image, mountPoint);
}

RUNTIME_EXPORT int umountROMFS(const char *mountPoint) {
  int result;
  journal("umountROMFS", mountPoint, NULL);
  return forced_result(&result) ? result : ORIGINAL(umountROMFS)(mountPoint);
}

RUNTIME_EXPORT int initVROOTUTF8(const char *path) {
  int result;
  journal("initVROOTUTF8", path, NULL);
  return forced_result(&result) ? result : ORIGINAL(initVROOTUTF8)(path);
}

RUNTIME_EXPORT void resetScore(void) {
  journal("resetScore", NULL, NULL);
  ORIGINAL(resetScore)();
}

LUA_API void lua_close(lua_State *L) {
  count("LUAHOST_FIXTURE_CLOSES");
  ORIGINAL(lua_close)(L);
}

static int counted_shutdown(lua_State *L) {
  count("LUAHOST_FIXTURE_SHUTDOWNS");
  lua_pushvalue(L, lua_upvalueindex(1));
  lua_call(L, 0, 0);
  return 0;
}

/* The runtime's own libraries, with system.shutdown counted where it exists. */
LUALIB_API void luaL_openlibs(lua_State *L) {
  ORIGINAL(luaL_openlibs)(L);
  lua_getglobal(L, "system");
  if (lua_istable(L, -1)) {
    lua_getfield(L, -1, "shutdown");
    lua_pushcclosure(L, counted_shutdown, 1);
    lua_setfield(L, -2, "shutdown");
  }
  lua_pop(L, 1);
}

void fixture_library_loaded(void) {
  count("LUAHOST_FIXTURE_LOADS");
}

void fixture_library_unloaded(void) {
  count("LUAHOST_FIXTURE_UNLOADS");
}

#else

#ifdef FIXTURE_WITHOUT_OPENAT2
#include "vfs_host.h"
#endif

void fixture_library_loaded(void) {
#ifdef FIXTURE_WITHOUT_OPENAT2
  vfs_host_resolve_as_usual();
#endif
}

void fixture_library_unloaded(void) {}

#endif
