/*
 * The five extension entry points that a host binds next to the Lua 5.1 API.
 * None of them receives a Lua state. Strings are zero-terminated UTF-8 and
 * belong to the caller.
 */
#include "runtime_export.h"

RUNTIME_EXPORT int mountROMFS(const char *image, const char *mountPoint) {
  (void)image;
  (void)mountPoint;
  return 0;
}

RUNTIME_EXPORT int umountROMFS(const char *mountPoint) {
  (void)mountPoint;
  return 0;
}

RUNTIME_EXPORT int initVROOTUnicode(const unsigned short *path) {
  (void)path;
  return 0;
}

RUNTIME_EXPORT int initVROOTUTF8(const char *path) {
  (void)path;
  return 0;
}

RUNTIME_EXPORT void resetScore(void) {}
