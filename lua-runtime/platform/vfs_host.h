/*
 * Files on disk for a confined session, one implementation per platform
 * (vfs_host_linux.c, vfs_host_win32.c). `root` is the session's resolved root
 * (platform_resolve_directory); `relative` is a normalized virtual path
 * without its leading "/" ("" names the root itself). What is opened, created,
 * removed or renamed is checked on the file system object itself, not only on
 * the text, so that a link inside the root that leads outside it, or one
 * swapped in while the call runs, is refused with EACCES. Results are 0 or an
 * errno value.
 */
#ifndef LUA_RUNTIME_VFS_HOST_H
#define LUA_RUNTIME_VFS_HOST_H

#include <stdio.h>

#include "runtime_export.h"

/* 1 for a path that the sandbox refuses before normalization (see
 * vfs_windows_refuses; nothing on POSIX). */
RUNTIME_INTERNAL int vfs_host_refuses(const char *path);

/* Opens with fopen's mode; "w" creates or truncates only inside the root. */
RUNTIME_INTERNAL int vfs_host_open(const char *root, const char *relative, const char *mode, FILE **out);
RUNTIME_INTERNAL int vfs_host_remove(const char *root, const char *relative);
RUNTIME_INTERNAL int vfs_host_rename(const char *root, const char *from, const char *to);

/* What an fopen mode asks for; 0, or EINVAL for a mode fopen does not know. */
typedef struct vfs_mode {
  int read;
  int write;
  int create;   /* "w" and "a" create a missing file */
  int truncate; /* "w" */
  int append;   /* "a" */
  int binary;
} vfs_mode;
RUNTIME_INTERNAL int vfs_parse_mode(const char *mode, vfs_mode *out);

#endif
