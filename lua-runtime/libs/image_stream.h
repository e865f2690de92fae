/*
 * Files in a mounted image, read in place: C stdio's reads (fscanf's "%lf",
 * fgets, fread, getc, fseek) emulated over bytes in memory, so that every
 * read gives what the same bytes give from a file on disk, and writes fail
 * as on a file opened "r". On Windows a mode without "b" reads as msvcrt's
 * text mode does.
 */
#ifndef LUA_RUNTIME_IMAGE_STREAM_H
#define LUA_RUNTIME_IMAGE_STREAM_H

#include <stddef.h>

#include "lua.h"

#include "runtime_export.h"
#include "vfs.h"

typedef struct image_bytes {
  const unsigned char *data; /* NULL for an empty file */
  size_t size;
  size_t position; /* where the next read starts, past the end after a seek there */
  int error;       /* what ferror would report, 0 for none */
} image_bytes;

struct io_stream;
struct io_methods;

/* The operations of a file in an image (see io_stream.h). */
RUNTIME_INTERNAL extern const struct io_methods image_stream_methods;

/*
 * Makes s read the image file that vfs_open gave, opened with fopen's mode,
 * held by s's record (reserved by the caller, who closes it on failure): 0,
 * or ENOMEM when a text-mode copy does not fit, with the file given back.
 */
RUNTIME_INTERNAL int image_stream_open(lua_State *L, struct io_stream *s, vfs_file *file, const char *mode);

#endif
