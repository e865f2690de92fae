/*
 * libFuzzer target for the in-memory stream of files in images: the same
 * bytes are read through the image stream's operations and, as stock Lua
 * reads a file, through stock liolib.c's own reads on the C library's stream
 * over them (fmemopen), with the same sequence of reads and seeks; every
 * result, success, error and position must be the same. The stock reads are
 * compiled into this file from Lua's own liolib.c.
 *
 * An input is a count of operation bytes, those bytes, and the file's bytes.
 * Seeks stay between the start and the end of the file: glibc's fmemopen
 * refuses a position past the end, which a file on disk (and so the image
 * stream, as runtime-io.test.js checks) takes.
 */
#define _POSIX_C_SOURCE 200809L
#include <math.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "liolib.c"

#include "image_stream.h"
#include "io_stream.h"

/* The platform part, linked for open_files.c, announces loading to a runtime
 * that is not here, and nothing here opens a file through the virtual file
 * system. */
void runtime_loaded(void) {}
void runtime_unloaded(void) {}
void vfs_release(vfs_file *file) {
  (void)file;
}

typedef struct streams {
  FILE *host;
  io_stream image;
  size_t size;
} streams;

static void mismatch(const char *what, int op) {
  fprintf(stderr, "image stream and C stdio differ: %s (operation %d)\n", what, op);
  abort();
}

/* The values at -2 (C stdio's) and -1 (the image stream's) are the same:
 * strings byte for byte, numbers bit for bit (any NaN matching any NaN). */
static int same_values(lua_State *L) {
  if (lua_type(L, -2) != lua_type(L, -1)) return 0;
  if (lua_type(L, -1) == LUA_TNUMBER) {
    lua_Number a = lua_tonumber(L, -2), b = lua_tonumber(L, -1);
    if (isnan(a) || isnan(b)) return isnan(a) && isnan(b);
    return memcmp(&a, &b, sizeof a) == 0;
  }
  return lua_rawequal(L, -2, -1);
}

/* A count to read: small ones often, and some that cross stock's buffer. */
static size_t count_of(uint8_t byte) {
  return byte < 128 ? (size_t)byte : (size_t)(byte - 127) * 131;
}

/* A target from byte within [0, size], or -1 (which both refuse). */
static long target_of(uint8_t byte, size_t size) {
  if (byte == 255) return -1;
  return (long)((double)size * byte / 254.0);
}

/* Stock's test_eof, but for the empty string it pushes: stock's
 * lua_pushlstring(L, NULL, 0) hands memcpy a null pointer, which UBSan stops
 * at (io_lib.c pushes "" too). */
static int host_test_eof(lua_State *L, FILE *f) {
  int c = getc(f);
  ungetc(c, f);
  lua_pushliteral(L, "");
  return (c != EOF);
}

/* One read, as stock's g_read makes it for one format: the stock function on
 * the host stream, then the image stream's operation. */
static void read_both(lua_State *L, streams *s, int kind, size_t n, int op) {
  const io_methods *m = &image_stream_methods;
  int host, image;
  switch (kind) {
    case 0:
      host = read_number(L, s->host);
      image = m->read_number(L, &s->image);
      break;
    case 1:
      host = read_line(L, s->host);
      image = m->read_line(L, &s->image);
      break;
    case 2:
      host = n == 0 ? host_test_eof(L, s->host) : read_chars(L, s->host, n);
      image = n == 0 ? m->test_eof(L, &s->image) : m->read_chars(L, &s->image, n);
      break;
    default:
      read_chars(L, s->host, ~((size_t)0));
      m->read_chars(L, &s->image, ~((size_t)0));
      host = image = 1;
      break;
  }
  if (host != image) mismatch("success", op);
  if (!same_values(L)) mismatch("value read", op);
}

/* A seek as stock's f_seek makes it: fseek and ftell, or a failure. */
static void seek_both(lua_State *L, streams *s, int whence, uint8_t byte, int op) {
  long target = target_of(byte, s->size);
  long base = whence == SEEK_SET ? 0 : whence == SEEK_CUR ? ftell(s->host) : (long)s->size;
  long offset = target - base;
  int results;
  if (fseek(s->host, offset, whence) != 0) lua_pushnil(L);
  else lua_pushinteger(L, ftell(s->host));
  results = image_stream_methods.seek(L, &s->image, whence, offset);
  lua_pop(L, results - 1);
  if (!same_values(L)) mismatch("seek", op);
}

static void run(lua_State *L, streams *s, const uint8_t *ops, size_t count) {
  static const int whences[] = {SEEK_SET, SEEK_CUR, SEEK_END};
  size_t i;
  for (i = 0; i < count; i++) {
    int op = ops[i] & 7;
    uint8_t argument = i + 1 < count ? ops[i + 1] : 0;
    /* A read with the high bit set continues the previous call to read,
     * which clears the error and end-of-file indicators only at its start. */
    if (!(ops[i] & 0x80)) {
      clearerr(s->host);
      image_stream_methods.clear_error(&s->image);
    }
    if (op < 4) {
      read_both(L, s, op, count_of(argument), (int)i);
      if (op == 2) i++;
    } else if (op < 7) {
      seek_both(L, s, whences[op - 4], argument, (int)i);
      i++;
    } else {
      read_both(L, s, 2, 0, (int)i);
    }
    if ((ferror(s->host) != 0) != (image_stream_methods.error(&s->image) != 0)) mismatch("error", (int)i);
    if (ftell(s->host) != (long)s->image.image.position) {
      fprintf(stderr, "C stdio at %ld, the image stream at %lu\n", ftell(s->host),
              (unsigned long)s->image.image.position);
      mismatch("position", (int)i);
    }
    lua_settop(L, 0);
  }
}

int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static lua_State *L;
  streams s;
  size_t count;
  unsigned char *bytes;
  if (size == 0) return 0;
  if (L == NULL) L = luaL_newstate();
  count = data[0] < size - 1 ? data[0] : size - 1;
  size -= 1 + count;
  /* An exact copy, so that the sanitizer sees a read past the file's end. */
  bytes = (unsigned char *)malloc(size > 0 ? size : 1);
  if (bytes == NULL || L == NULL) abort();
  memcpy(bytes, data + 1 + count, size);
  memset(&s, 0, sizeof s);
  s.size = size;
  s.host = fmemopen(bytes, size, "r");
  if (s.host == NULL) abort();
  s.image.methods = &image_stream_methods;
  s.image.image.data = size > 0 ? bytes : NULL;
  s.image.image.size = size;
  run(L, &s, data + 1, count);
  fclose(s.host);
  free(bytes);
  return 0;
}
