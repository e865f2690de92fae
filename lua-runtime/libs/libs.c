/*
 * Helpers shared by the runtime's standard libraries (see libs.h).
 */
#define LUA_LIB
#include "libs.h"

#include <errno.h>
#include <string.h>

const char *libs_strerror(int code) {
  /* msvcrt has no text of its own for every code that the virtual file system
   * reports; scripts read the same words on every platform. */
  if (code == EROFS) return "Read-only file system";
  return strerror(code);
}

int libs_push_failure(lua_State *L, int code, const char *name) {
  lua_pushnil(L);
  if (name != NULL) lua_pushfstring(L, "%s: %s", name, libs_strerror(code));
  else lua_pushstring(L, libs_strerror(code));
  lua_pushinteger(L, code);
  return 3;
}

size_t libs_text_size(const unsigned char *data, size_t size) {
#ifdef _WIN32
  const unsigned char *end = size > 0 ? (const unsigned char *)memchr(data, 0x1A, size) : NULL;
  return end != NULL ? (size_t)(end - data) : size;
#else
  (void)data;
  return size;
#endif
}
