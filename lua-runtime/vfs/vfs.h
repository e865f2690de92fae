/*
 * The virtual file system as the io library and the loaders see it: every
 * file name a script gives goes through vfs_open, vfs_remove or vfs_rename,
 * which resolve it against the session's mounts and virtual root. Paths are
 * UTF-8, exactly as the script wrote them. Every function takes the session's
 * lock itself, so any thread may call them.
 *
 * Failures are errno values (EROFS for a write into an image, EACCES for a
 * path that the sandbox refuses, ENOENT, ...), which callers report the way
 * stock Lua does: nil, "<path as written>: <strerror>", code.
 */
#ifndef LUA_RUNTIME_VFS_H
#define LUA_RUNTIME_VFS_H

#include <stddef.h>
#include <stdio.h>

#include "romfs.h"
#include "runtime_export.h"

typedef struct vfs_file {
  FILE *host;                /* a host file, or NULL for a file in an image */
  romfs_image *image;        /* the image that holds the bytes; one reference */
  const unsigned char *data; /* the file's bytes, for a file in an image */
  size_t size;
} vfs_file;

/* Opens a file with fopen's mode. 0 and *out filled, or an errno value. */
RUNTIME_INTERNAL int vfs_open(const char *path, const char *mode, vfs_file *out);

/* Gives back the image reference of a file from an image (host files are
 * closed by their owner with fclose). */
RUNTIME_INTERNAL void vfs_release(vfs_file *file);

/* os.remove and os.rename: 0, or an errno value. */
RUNTIME_INTERNAL int vfs_remove(const char *path);
RUNTIME_INTERNAL int vfs_rename(const char *from, const char *to);

/*
 * 1 once the host has asked for a virtual root (the session is then confined
 * until the library is unloaded), else 0. Callers check it at call time.
 */
RUNTIME_INTERNAL int vfs_confined(void);

#endif
