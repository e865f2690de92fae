/*
 * The five functions that luahost binds next to the Lua 5.1 API, for a Lua
 * runtime library of your own. The file uses no Lua header and no other file
 * of this project but luahost_utf8.h beside it: compile it into the shared
 * library with your Lua 5.1 (see CMakeLists.txt beside it) and export these
 * five names with the ones of the Lua API that luahost binds (exports.txt
 * beside it lists them all).
 *
 * What they do here is the least a host can rely on: mounts and the virtual
 * root are checked and remembered, nothing more; replace the bodies with what
 * your runtime does with them. Strings are zero-terminated (UTF-8, UTF-16 for
 * initVROOTUnicode) and belong to the caller, so whatever is kept is copied.
 * 0 means success.
 */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#ifdef _WIN32
#define WIN32_LEAN_AND_MEAN
#include <windows.h>
#else
#include <sys/stat.h>
#endif

#include "luahost_utf8.h"

#define KIT_MAX_MOUNTS 64

static char *mount_points[KIT_MAX_MOUNTS];
static size_t mount_count;
static char *virtual_root;
static int confined;
static double score;

static char *copy_text(const char *text) {
  size_t size = strlen(text) + 1;
  char *copy = (char *)malloc(size);
  if (copy != NULL) memcpy(copy, text, size);
  return copy;
}

#ifdef _WIN32
/* NULL when the text is not valid UTF-8 or memory ran out; free() the result. */
static wchar_t *wide_from_utf8(const char *text) {
  int length = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text, -1, NULL, 0);
  wchar_t *wide;
  if (length <= 0) return NULL;
  wide = (wchar_t *)malloc((size_t)length * sizeof *wide);
  if (wide != NULL && MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text, -1, wide, length) != length) {
    free(wide);
    wide = NULL;
  }
  return wide;
}

/* FILE_ATTRIBUTE_* of the path, or INVALID_FILE_ATTRIBUTES. */
static DWORD attributes_of(const char *utf8Path) {
  wchar_t *wide = wide_from_utf8(utf8Path);
  DWORD attributes = wide != NULL ? GetFileAttributesW(wide) : INVALID_FILE_ATTRIBUTES;
  free(wide);
  return attributes;
}

static int is_directory(const char *path) {
  DWORD attributes = attributes_of(path);
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

static int is_readable_file(const char *path) {
  wchar_t *wide = wide_from_utf8(path);
  FILE *file = wide != NULL ? _wfopen(wide, L"rb") : NULL;
  free(wide);
  if (file == NULL) return 0;
  fclose(file);
  return !is_directory(path);
}
#else
static int is_directory(const char *path) {
  struct stat info;
  return stat(path, &info) == 0 && S_ISDIR(info.st_mode);
}

static int is_readable_file(const char *path) {
  struct stat info;
  FILE *file;
  if (stat(path, &info) != 0 || !S_ISREG(info.st_mode)) return 0;
  file = fopen(path, "rb");
  if (file == NULL) return 0;
  fclose(file);
  return 1;
}
#endif

static size_t find_mount(const char *mountPoint) {
  size_t i;
  for (i = 0; i < mount_count; i++) {
    if (strcmp(mount_points[i], mountPoint) == 0) return i;
  }
  return mount_count;
}

/* Succeeds when the image is a readable file and nothing is mounted at the point. */
int mountROMFS(const char *image, const char *mountPoint) {
  char *point;
  if (image == NULL || mountPoint == NULL || !is_readable_file(image)) return 1;
  if (find_mount(mountPoint) < mount_count || mount_count == KIT_MAX_MOUNTS) return 1;
  point = copy_text(mountPoint);
  if (point == NULL) return 1;
  mount_points[mount_count++] = point;
  return 0;
}

/* Succeeds when something is mounted at the point. */
int umountROMFS(const char *mountPoint) {
  size_t at;
  if (mountPoint == NULL) return 1;
  at = find_mount(mountPoint);
  if (at == mount_count) return 1;
  free(mount_points[at]);
  mount_points[at] = mount_points[--mount_count];
  return 0;
}

/* Succeeds when the path names a directory; on failure the previous root stays. */
int initVROOTUTF8(const char *path) {
  char *root;
  confined = 1;
  if (path == NULL || !is_directory(path)) return 1;
  root = copy_text(path);
  if (root == NULL) return 1;
  free(virtual_root);
  virtual_root = root;
  return 0;
}

/* As initVROOTUTF8, for UTF-16 text; an unpaired surrogate fails. */
int initVROOTUnicode(const unsigned short *path) {
  char *utf8;
  int result;
  confined = 1;
  if (path == NULL) return 1;
  utf8 = luahost_utf8_from_utf16(path);
  if (utf8 == NULL) return 1;
  result = initVROOTUTF8(utf8);
  free(utf8);
  return result;
}

/* Optional (export it when you can): 1 once a root was asked for, whether or
 * not it was taken, so that luahost keeps _luajs, its door to JavaScript,
 * shut in the session. A runtime that really confines its files answers from
 * its own sandbox; this stub knows only that a sandbox was wanted. */
int isSessionConfined(void) {
  return confined;
}

/* The score is the runtime's to keep; luahost only resets it. */
void resetScore(void) {
  score = 0;
}
