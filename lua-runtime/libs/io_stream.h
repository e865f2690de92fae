/*
 * A file of the io library: the operations of its kind of stream, and what
 * they work on. Each kind is one record of operations, as each kind of file
 * is in SQLite's VFS, so that the library's functions never ask which kind a
 * file is: host streams (files on disk, pipes, the standard streams) have
 * theirs in io_lib.c, files in an image theirs in image_stream.c.
 */
#ifndef LUA_RUNTIME_IO_STREAM_H
#define LUA_RUNTIME_IO_STREAM_H

#include <stddef.h>
#include <stdio.h>

#include "lua.h"

#include "image_stream.h"
#include "open_files.h"

typedef struct io_stream io_stream;

typedef struct io_methods {
  /* The reads of file:read, each as stock liolib.c's function of the same
   * name: it pushes what it read (nil for no number) and returns whether it
   * read anything. */
  int (*read_number)(lua_State *L, io_stream *s);
  int (*test_eof)(lua_State *L, io_stream *s);
  int (*read_line)(lua_State *L, io_stream *s);
  int (*read_chars)(lua_State *L, io_stream *s, size_t n);
  /* clearerr and ferror: the error a read met, as an errno value, or 0. */
  void (*clear_error)(io_stream *s);
  int (*error)(io_stream *s);
  /* The rest push what the file method returns and return how many values:
   * write writes the arguments from `arg` to the top; seek takes fseek's
   * whence, setvbuf setvbuf's mode. */
  int (*write)(lua_State *L, io_stream *s, int arg);
  int (*seek)(lua_State *L, io_stream *s, int whence, long offset);
  int (*setvbuf)(lua_State *L, io_stream *s, int mode, lua_Integer size);
  int (*flush)(lua_State *L, io_stream *s);
  /* Leaves the stream closed (methods NULL) unless it cannot be closed. */
  int (*close)(lua_State *L, io_stream *s);
} io_methods;

struct io_stream {
  const io_methods *methods; /* NULL once the file is closed */
  open_file *record; /* what the file holds, closed with it or with its state (NULL for standard streams) */
  FILE *host;        /* a host stream, or NULL */
  image_bytes image; /* a file in an image */
};

#endif
