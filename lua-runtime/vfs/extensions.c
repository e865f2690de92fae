/*
 * The five extension entry points that a host binds next to the Lua 5.1 API.
 * None of them receives a Lua state. Strings are zero-terminated and belong to
 * the caller, so whatever the session keeps is copied. 0 means success.
 */
#include <stdlib.h>

#include "luahost_utf8.h"
#include "platform.h"
#include "romfs.h"
#include "runtime_export.h"
#include "session.h"
#include "vfs_path.h"

/* The normalized form of an absolute mount point; NULL for a relative one. */
static char *normalized_point(const char *mountPoint) {
  return vfs_is_absolute(mountPoint) ? vfs_normalize(mountPoint) : NULL;
}

/* Validates the image before anything changes: a refused mount leaves the
 * session as it was. */
RUNTIME_EXPORT int mountROMFS(const char *image, const char *mountPoint) {
  char *point = normalized_point(mountPoint);
  romfs_image *opened = point == NULL ? NULL : romfs_open(image);
  int result = opened == NULL ? 1 : session_add_mount(image, point, opened);
  if (result != 0 && opened != NULL) romfs_release(opened);
  free(point);
  return result;
}

RUNTIME_EXPORT int umountROMFS(const char *mountPoint) {
  char *point = normalized_point(mountPoint);
  int result;
  if (point == NULL) return 1;
  result = session_remove_mount(point);
  free(point);
  return result;
}

/*
 * Asking for a root confines the session for good, even when the root is
 * refused: a refused root keeps the previous one, or with none leaves the
 * session confined to no directory at all, so a missing folder never turns a
 * sandbox into an open session.
 */
RUNTIME_EXPORT int initVROOTUTF8(const char *path) {
  char *resolved;
  int result;
  session_confine();
  resolved = platform_resolve_directory(path);
  if (resolved == NULL) return 1;
  result = session_set_vroot(path, resolved);
  free(resolved);
  return result;
}

RUNTIME_EXPORT int initVROOTUnicode(const unsigned short *path) {
  char *utf8 = luahost_utf8_from_utf16(path);
  int result;
  if (utf8 == NULL) {
    session_confine();
    return 1;
  }
  result = initVROOTUTF8(utf8);
  free(utf8);
  return result;
}

RUNTIME_EXPORT void resetScore(void) {
  session_reset_score();
}

/* Not one of the five: a host asks it (when the library has it) whether any
 * root was ever asked for in this session, through whichever of its objects,
 * so that it can keep its own ways out of the sandbox shut. 1 when confined. */
RUNTIME_EXPORT int isSessionConfined(void) {
  return session_confined();
}
