/*
 * Read-only romfs images: copied into memory of their own and validated once
 * when mounted, then read only through that copy, so that what a mount serves
 * cannot change or vanish when the file is truncated, rewritten or deleted.
 * Mounting costs one read of the image and time in the number of headers.
 */
#ifndef LUA_RUNTIME_ROMFS_H
#define LUA_RUNTIME_ROMFS_H

#include <stddef.h>

#include "runtime_export.h"

typedef struct romfs_image romfs_image;

/* The file types of a romfs header (its low three bits). */
enum romfs_type {
  ROMFS_HARDLINK = 0,
  ROMFS_DIRECTORY = 1,
  ROMFS_FILE = 2,
  ROMFS_SYMLINK = 3,
  ROMFS_BLOCK_DEVICE = 4,
  ROMFS_CHAR_DEVICE = 5,
  ROMFS_SOCKET = 6,
  ROMFS_FIFO = 7
};

/*
 * Reads the image file at a UTF-8 path (the bytes its superblock states) into
 * memory of the image's own and validates that copy. NULL when the file is
 * not a regular file, cannot be read, is not a valid image or its copy does
 * not fit in memory. The result holds one reference.
 */
RUNTIME_INTERNAL romfs_image *romfs_open(const char *utf8Path);

/*
 * Validates an image already in memory; the bytes must outlive the result.
 * Same checks and same result as romfs_open.
 */
RUNTIME_INTERNAL romfs_image *romfs_open_memory(const unsigned char *data, size_t size);

/* References are counted atomically: any thread may retain or release. The
 * last release frees the image. */
RUNTIME_INTERNAL void romfs_retain(romfs_image *image);
RUNTIME_INTERNAL void romfs_release(romfs_image *image);

typedef struct romfs_node {
  int type;                  /* enum romfs_type, never ROMFS_HARDLINK or ROMFS_SYMLINK */
  const unsigned char *data; /* a file's bytes, inside the image's memory */
  size_t size;               /* a file's size in bytes */
} romfs_node;

/*
 * Looks a path up inside the image. The path is relative to the image's root,
 * already normalized: components separated by '/', no empty, "." or ".."
 * components, no leading '/'; "" names the root. Hard links and symbolic links
 * are followed (at most 8 symbolic hops, resolved inside the image and never
 * above its root). 0 on success, else ENOENT, ENOTDIR or ELOOP (ENOMEM when
 * out of memory).
 */
RUNTIME_INTERNAL int romfs_lookup(const romfs_image *image, const char *path, romfs_node *out);

#ifdef FUZZING_BUILD_MODE_UNSAFE_FOR_PRODUCTION
/*
 * (The fuzz target's alone, which walks every directory.) Calls `each` with the name of every entry of the directory at path (found
 * as romfs_lookup finds it) but "." and "..", in the byte order of the names.
 * A name is `length` bytes inside the image, not zero-terminated. 0, or the
 * error of the lookup (ENOTDIR when the path names no directory).
 */
typedef void (*romfs_entry_callback)(void *context, const char *name, size_t length);
RUNTIME_INTERNAL int romfs_list(const romfs_image *image, const char *path, romfs_entry_callback each,
                                void *context);
#endif

#endif
