/*
 * Confined files on Windows, through the wide-character functions so that any
 * name works. Every handle is checked by its final path (every link and
 * junction resolved) against the root's final path after it is opened, so
 * that a link swapped in while the call runs is still refused. A file is
 * never created or truncated before that check: an existing file is opened as
 * it is and truncated once verified; a missing one is created inside a parent
 * directory already verified and held open without FILE_SHARE_DELETE, which
 * keeps it from being renamed or replaced meanwhile.
 */
#define _WIN32_WINNT 0x0601
#include "vfs_host.h"

#include <errno.h>
#include <fcntl.h>
#include <io.h>
#include <stdlib.h>
#include <string.h>
#include <windows.h>

#include "vfs_path.h"
#include "win32_text.h"

#define SHARE_ALL (FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE)

int vfs_host_refuses(const char *path) {
  return vfs_windows_refuses(path);
}

static int errno_of(DWORD error) {
  switch (error) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_NAME:
      return ENOENT;
    case ERROR_FILE_EXISTS:
    case ERROR_ALREADY_EXISTS:
      return EEXIST;
    case ERROR_NOT_ENOUGH_MEMORY:
    case ERROR_OUTOFMEMORY:
      return ENOMEM;
    case ERROR_DIR_NOT_EMPTY:
      return ENOTEMPTY;
    default:
      return EACCES;
  }
}

/* root + "\\" + relative with '/' turned into '\\', as UTF-16. */
static wchar_t *host_path(const char *root, const char *relative) {
  size_t rootLength = strlen(root);
  size_t length = strlen(relative);
  char *joined = (char *)malloc(rootLength + length + 2);
  wchar_t *wide;
  size_t i;
  if (joined == NULL) return NULL;
  memcpy(joined, root, rootLength);
  joined[rootLength] = '\\';
  for (i = 0; i <= length; i++) joined[rootLength + 1 + i] = relative[i] == '/' ? '\\' : relative[i];
  /* The root itself: no trailing separator. */
  if (length == 0) joined[rootLength] = '\0';
  wide = to_utf16(joined);
  free(joined);
  return wide;
}

/* 1 when the handle's final path is the root or lies inside it. */
static int handle_inside(HANDLE handle, const wchar_t *root) {
  wchar_t *real = final_path(handle);
  size_t length = wcslen(root);
  int inside = 0;
  if (real == NULL) return 0;
  if (wcslen(real) >= length &&
      CompareStringOrdinal(real, (int)length, root, (int)length, TRUE) == CSTR_EQUAL) {
    inside = real[length] == L'\0' || real[length] == L'\\';
  }
  free(real);
  return inside;
}

/*
 * 1 when a directory on the way to `relative` (one of its ancestors) lies
 * outside the root, through a link or a junction that leads out. The system
 * resolves names itself, so a failure behind such a directory is made EACCES
 * here, whatever lies there, as long as the link's own target exists.
 */
static int leaves_root(const wchar_t *root, const char *rootUtf8, const char *relative) {
  size_t length = strlen(relative);
  char *prefix = (char *)malloc(length + 1);
  char *slash;
  int outside = 0;
  if (prefix == NULL) return 1;
  memcpy(prefix, relative, length + 1);
  for (slash = strchr(prefix, '/'); slash != NULL && !outside; slash = strchr(slash + 1, '/')) {
    wchar_t *path;
    HANDLE handle;
    *slash = '\0';
    path = host_path(rootUtf8, prefix);
    *slash = '/';
    if (path == NULL) break;
    handle = CreateFileW(path, FILE_READ_ATTRIBUTES, SHARE_ALL, NULL, OPEN_EXISTING,
                         FILE_FLAG_BACKUP_SEMANTICS, NULL);
    free(path);
    if (handle == INVALID_HANDLE_VALUE) break;
    outside = !handle_inside(handle, root);
    CloseHandle(handle);
  }
  free(prefix);
  return outside;
}

static int failure_of(const wchar_t *root, const char *rootUtf8, const char *relative, int error) {
  return error != EACCES && leaves_root(root, rootUtf8, relative) ? EACCES : error;
}

/* The parent directory of a relative path, opened, verified and held. */
static int open_parent(const wchar_t *root, const char *rootUtf8, const char *relative, HANDLE *out) {
  const char *slash = strrchr(relative, '/');
  char *parent = (char *)malloc(strlen(relative) + 1);
  wchar_t *path;
  HANDLE handle;
  if (parent == NULL) return ENOMEM;
  memcpy(parent, relative, slash == NULL ? 0 : (size_t)(slash - relative));
  parent[slash == NULL ? 0 : slash - relative] = '\0';
  path = host_path(rootUtf8, parent);
  free(parent);
  if (path == NULL) return ENOMEM;
  handle = CreateFileW(path, FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE, NULL, OPEN_EXISTING,
                       FILE_FLAG_BACKUP_SEMANTICS, NULL);
  free(path);
  if (handle == INVALID_HANDLE_VALUE) return failure_of(root, rootUtf8, relative, errno_of(GetLastError()));
  if (!handle_is_directory(handle) || !handle_inside(handle, root)) {
    CloseHandle(handle);
    return EACCES;
  }
  *out = handle;
  return 0;
}

static DWORD access_of(const vfs_mode *mode) {
  return (mode->read ? GENERIC_READ : 0) | (mode->write ? GENERIC_WRITE : 0);
}

static void delete_by_handle(HANDLE handle) {
  FILE_DISPOSITION_INFO disposition;
  disposition.DeleteFile = TRUE;
  SetFileInformationByHandle(handle, FileDispositionInfo, &disposition, sizeof disposition);
}

/* A missing file, created in its verified parent; verified again once made. */
static int create_file(const wchar_t *root, const char *rootUtf8, const char *relative, const wchar_t *path,
                       const vfs_mode *mode, HANDLE *out) {
  HANDLE parent;
  HANDLE file;
  int error = open_parent(root, rootUtf8, relative, &parent);
  if (error != 0) return error;
  file = CreateFileW(path, access_of(mode) | DELETE, FILE_SHARE_READ | FILE_SHARE_WRITE, NULL, CREATE_NEW,
                     FILE_ATTRIBUTE_NORMAL, NULL);
  error = file == INVALID_HANDLE_VALUE ? errno_of(GetLastError()) : 0;
  if (error == EEXIST) error = EACCES;
  if (error == 0 && !handle_inside(file, root)) {
    delete_by_handle(file);
    CloseHandle(file);
    error = EACCES;
  }
  CloseHandle(parent);
  if (error == 0) *out = file;
  return error;
}

static int open_handle(const wchar_t *root, const char *rootUtf8, const char *relative, const vfs_mode *mode,
                       HANDLE *out) {
  wchar_t *path = host_path(rootUtf8, relative);
  HANDLE file;
  int error;
  if (path == NULL) return ENOMEM;
  file = CreateFileW(path, access_of(mode), FILE_SHARE_READ | FILE_SHARE_WRITE, NULL, OPEN_EXISTING,
                     FILE_ATTRIBUTE_NORMAL, NULL);
  if (file == INVALID_HANDLE_VALUE) {
    DWORD reason = GetLastError();
    error = reason == ERROR_FILE_NOT_FOUND && mode->create
              ? create_file(root, rootUtf8, relative, path, mode, &file)
              : errno_of(reason);
    free(path);
    if (error != 0) error = failure_of(root, rootUtf8, relative, error);
    if (error == 0) *out = file;
    return error;
  }
  free(path);
  /* Under a root only files on disk open: not pipes, consoles or devices. */
  if (!handle_inside(file, root) || GetFileType(file) != FILE_TYPE_DISK) {
    CloseHandle(file);
    return EACCES;
  }
  if (mode->truncate && !SetEndOfFile(file)) {
    error = errno_of(GetLastError());
    CloseHandle(file);
    return error;
  }
  *out = file;
  return 0;
}

static int descriptor_flags(const vfs_mode *mode) {
  int flags = mode->read && mode->write ? _O_RDWR : mode->write ? _O_WRONLY : _O_RDONLY;
  if (mode->append) flags |= _O_APPEND;
  return flags | (mode->binary ? _O_BINARY : _O_TEXT);
}

int vfs_host_open(const char *rootUtf8, const char *relative, const char *modeText, FILE **out) {
  vfs_mode mode;
  wchar_t *root;
  HANDLE file;
  int fd;
  int error = vfs_parse_mode(modeText, &mode);
  if (error != 0) return error;
  root = to_utf16(rootUtf8);
  if (root == NULL) return ENOMEM;
  error = open_handle(root, rootUtf8, relative, &mode, &file);
  free(root);
  if (error != 0) return error;
  fd = _open_osfhandle((intptr_t)file, descriptor_flags(&mode));
  if (fd < 0) {
    CloseHandle(file);
    return EMFILE;
  }
  *out = _fdopen(fd, modeText);
  if (*out == NULL) {
    _close(fd);
    return EINVAL;
  }
  return 0;
}

/* Removes a file (as the C library's remove, never a directory): the name
 * itself, a link rather than its target, inside a verified parent. */
int vfs_host_remove(const char *rootUtf8, const char *relative) {
  wchar_t *root = to_utf16(rootUtf8);
  wchar_t *path = host_path(rootUtf8, relative);
  HANDLE parent = INVALID_HANDLE_VALUE;
  HANDLE file = INVALID_HANDLE_VALUE;
  int error = root == NULL || path == NULL ? ENOMEM : relative[0] == '\0' ? EACCES : 0;
  if (error == 0) error = open_parent(root, rootUtf8, relative, &parent);
  if (error == 0) {
    file = CreateFileW(path, DELETE, SHARE_ALL, NULL, OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, NULL);
    if (file == INVALID_HANDLE_VALUE) error = errno_of(GetLastError());
    else if (handle_is_directory(file)) error = EACCES;
  }
  if (error == 0) {
    FILE_DISPOSITION_INFO disposition;
    disposition.DeleteFile = TRUE;
    if (!SetFileInformationByHandle(file, FileDispositionInfo, &disposition, sizeof disposition)) {
      error = errno_of(GetLastError());
    }
  }
  if (file != INVALID_HANDLE_VALUE) CloseHandle(file);
  if (parent != INVALID_HANDLE_VALUE) CloseHandle(parent);
  free(path);
  free(root);
  return error;
}

/* Renames within verified parents, held open meanwhile; an existing target
 * fails, as with the C library's rename. */
int vfs_host_rename(const char *rootUtf8, const char *from, const char *to) {
  wchar_t *root = to_utf16(rootUtf8);
  wchar_t *fromPath = host_path(rootUtf8, from);
  wchar_t *toPath = host_path(rootUtf8, to);
  HANDLE fromParent = INVALID_HANDLE_VALUE;
  HANDLE toParent = INVALID_HANDLE_VALUE;
  int error = root == NULL || fromPath == NULL || toPath == NULL ? ENOMEM : 0;
  if (error == 0 && (from[0] == '\0' || to[0] == '\0')) error = EACCES;
  if (error == 0) error = open_parent(root, rootUtf8, from, &fromParent);
  if (error == 0) error = open_parent(root, rootUtf8, to, &toParent);
  if (error == 0 && !MoveFileExW(fromPath, toPath, 0)) error = errno_of(GetLastError());
  if (toParent != INVALID_HANDLE_VALUE) CloseHandle(toParent);
  if (fromParent != INVALID_HANDLE_VALUE) CloseHandle(fromParent);
  free(toPath);
  free(fromPath);
  free(root);
  return error;
}
