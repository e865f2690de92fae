/*
 * Files in an image (see image_stream.h): each operation does to the bytes
 * what C stdio does to a file on disk opened "r", and gives what stock
 * liolib.c's function of the same name gives there. The bytes are the
 * image's own, read in place, or on Windows in text mode a translated copy.
 */
#define LUA_LIB
#include "image_stream.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "lauxlib.h"

#include "io_stream.h"
#include "libs.h"
#include "open_files.h"

/*
 * msvcrt reads a file opened without "b" in text mode: CR LF arrives as LF,
 * and a Ctrl-Z ends the file. An image file opened so on Windows reads the
 * same, from a translated copy made when its bytes hold either.
 */
static int reads_as_text(const char *mode) {
#ifdef _WIN32
  return strchr(mode, 'b') == NULL;
#else
  (void)mode;
  return 0;
#endif
}

/* The copy is the state's memory, counted toward its limit: a script may open
 * one file many times. */
static int translate_text(lua_State *L, vfs_file *file, void **copy, size_t *copySize) {
  const unsigned char *data = file->data;
  size_t size = libs_text_size(data, file->size), i, n = 0;
  unsigned char *translated;
  file->size = size;
  if (size == 0 || memchr(data, '\r', size) == NULL) return 0;
  translated = (unsigned char *)open_files_alloc(L, size);
  if (translated == NULL) return ENOMEM;
  for (i = 0; i < size; i++) {
    if (data[i] == '\r' && i + 1 < size && data[i + 1] == '\n') continue;
    translated[n++] = data[i];
  }
  *copy = translated;
  *copySize = size;
  file->data = translated;
  file->size = n;
  return 0;
}

int image_stream_open(lua_State *L, io_stream *s, vfs_file *file, const char *mode) {
  void *copy = NULL;
  size_t copySize = 0;
  int code = reads_as_text(mode) ? translate_text(L, file, &copy, &copySize) : 0;
  if (code != 0) {
    vfs_release(file);
    return code;
  }
  open_files_hold_image(s->record, file->image, copy, copySize);
  memset(&s->image, 0, sizeof s->image);
  s->image.data = file->data;
  s->image.size = file->size;
  s->methods = &image_stream_methods;
  return 0;
}

static size_t image_left(const image_bytes *f) {
  return f->position < f->size ? f->size - f->position : 0;
}

static const char *image_next(const image_bytes *f) {
  if (f->data == NULL) return ""; /* an empty file */
  return (const char *)f->data + (f->position < f->size ? f->position : f->size);
}

/*
 * {======================================================
 * READ
 * =======================================================
 */

static int isdigit_in(char c, int hex) {
  if (c >= '0' && c <= '9') return 1;
  return hex && ((c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'));
}

static int isspace_c(char c) {
  return c == ' ' || (c >= '\t' && c <= '\r');
}

/* Whether the 0 of "0x" counts as a digit before a binary exponent: for
 * msvcrt it does ("0x.p1" is read whole), for glibc not ("0x." stops before
 * the p). */
#ifdef _WIN32
#define HEX_PREFIX_IS_DIGIT 1
#else
#define HEX_PREFIX_IS_DIGIT 0
#endif

/*
 * How many characters fscanf's "%lf" consumes from s, which the read then
 * loses whether it succeeds or not: an optional sign and the longest run that
 * can still become a number. *valid is 0 where fscanf fails whatever strtod
 * makes of the run ("0x" alone, "infin"); otherwise fscanf succeeds when
 * strtod converts a prefix of the run ("1e+" reads as 1).
 */
static size_t scan_number_text(const char *s, size_t n, int *valid) {
  size_t i = 0;
  int hex = 0, dot = 0, exponent = 0, digits = 0;
  *valid = 1;
  if (i < n && (s[i] == '+' || s[i] == '-')) i++;
  if (i < n && ((s[i] | 0x20) == 'i' || (s[i] | 0x20) == 'n')) {
    const char *word = (s[i] | 0x20) == 'i' ? "infinity" : "nan";
    size_t k = 0;
    while (word[k] != '\0' && i + k < n && (s[i + k] | 0x20) == word[k]) k++;
    if (k == 3 || word[k] == '\0') return i + k;
    *valid = 0; /* a word cut short: the character that differs is consumed too */
    return i + k + (i + k < n ? 1 : 0);
  }
  if (i + 1 < n && s[i] == '0' && (s[i + 1] | 0x20) == 'x') {
    hex = 1;
    digits = HEX_PREFIX_IS_DIGIT;
    i += 2;
    if (i == n || !(isdigit_in(s[i], 1) || s[i] == '.')) {
      *valid = 0;
      return i;
    }
  }
  for (; i < n; i++) {
    char c = s[i];
    if (isdigit_in(c, hex && !exponent)) {
      digits = 1;
    } else if (c == '.' && !dot && !exponent) {
      dot = 1;
    } else if (digits && !exponent && (c | 0x20) == (hex ? 'p' : 'e')) {
      exponent = 1;
      if (i + 1 < n && (s[i + 1] == '+' || s[i + 1] == '-')) i++;
    } else {
      break;
    }
  }
  return i;
}

static int read_number(lua_State *L, io_stream *stream) {
  image_bytes *f = &stream->image;
  const char *s;
  size_t length;
  int valid;
  while (image_left(f) > 0 && isspace_c(*image_next(f))) f->position++;
  s = image_next(f);
  length = scan_number_text(s, image_left(f), &valid);
  f->position += length;
  if (valid && length > 0) {
    const char *copy;
    char *end;
    lua_Number d;
    lua_pushlstring(L, s, length); /* strtod needs the terminator */
    copy = lua_tostring(L, -1);
    d = strtod(copy, &end);
    lua_pop(L, 1);
    if (end != copy) {
      lua_pushnumber(L, d);
      return 1;
    }
  }
  lua_pushnil(L); /* "result" to be removed */
  return 0;
}

static int test_eof(lua_State *L, io_stream *stream) {
  lua_pushliteral(L, "");
  return image_left(&stream->image) > 0;
}

/*
 * Takes from the image what one fgets into a LUAL_BUFFERSIZE buffer would:
 * up to the next newline (included), at most LUAL_BUFFERSIZE - 1 bytes. The
 * text stock keeps of it ends at the first zero byte (it measures with
 * strlen); *length is that text's length.
 */
static const char *image_fgets(image_bytes *f, size_t *length) {
  const char *chunk = image_next(f);
  size_t take = image_left(f);
  const char *stop;
  if (take > LUAL_BUFFERSIZE - 1) take = LUAL_BUFFERSIZE - 1;
  stop = (const char *)memchr(chunk, '\n', take);
  if (stop != NULL) take = (size_t)(stop - chunk) + 1;
  f->position += take;
  stop = (const char *)memchr(chunk, '\0', take);
  *length = stop != NULL ? (size_t)(stop - chunk) : take;
  return chunk;
}

static int ends_line(const char *text, size_t length) {
  return length > 0 && text[length - 1] == '\n';
}

static int read_line(lua_State *L, io_stream *stream) {
  image_bytes *f = &stream->image;
  luaL_Buffer b;
  size_t l;
  const char *p;
  if (image_left(f) == 0) {
    lua_pushliteral(L, "");
    return 0;
  }
  p = image_fgets(f, &l);
  if (ends_line(p, l)) { /* the common case: the whole line at once */
    lua_pushlstring(L, p, l - 1);
    return 1;
  }
  luaL_buffinit(L, &b);
  for (;;) {
    luaL_addlstring(&b, p, l);
    if (image_left(f) == 0) {
      luaL_pushresult(&b);
      return (lua_objlen(L, -1) > 0);
    }
    p = image_fgets(f, &l);
    if (ends_line(p, l)) {
      luaL_addlstring(&b, p, l - 1);
      luaL_pushresult(&b);
      return 1;
    }
  }
}

static int read_chars(lua_State *L, io_stream *stream, size_t n) {
  image_bytes *f = &stream->image;
  size_t left = image_left(f);
  size_t take = n < left ? n : left;
  if (take == 0) lua_pushliteral(L, ""); /* an empty file's bytes may be no address at all */
  else lua_pushlstring(L, image_next(f), take);
  f->position += take;
  return (take == n || take > 0);
}

static void clear_error(io_stream *stream) {
  stream->image.error = 0;
}

static int stream_error(io_stream *stream) {
  return stream->image.error;
}

/* }====================================================== */

/* What writing does to a file opened "r" on disk: nothing is written, and
 * anything but an empty string fails with EBADF. */
static int image_write(lua_State *L, io_stream *stream, int arg) {
  int nargs = lua_gettop(L) - 1;
  int status = 1;
  for (; nargs--; arg++) {
    if (lua_type(L, arg) == LUA_TNUMBER) {
      status = 0;
    } else {
      size_t l;
      luaL_checklstring(L, arg, &l);
      status = status && l == 0;
    }
  }
  if (status) {
    lua_pushboolean(L, 1);
    return 1;
  }
  stream->image.error = EBADF;
  return libs_push_failure(L, EBADF, NULL);
}

/* fseek's rules on the image bytes: any position from 0 on, even past the end. */
static int image_seek(lua_State *L, io_stream *stream, int whence, long offset) {
  image_bytes *f = &stream->image;
  double base = whence == SEEK_SET ? 0 : whence == SEEK_CUR ? (double)f->position : (double)f->size;
  double target = base + (double)offset;
  if (target < 0) return libs_push_failure(L, EINVAL, NULL);
  f->position = (size_t)target;
  lua_pushinteger(L, (lua_Integer)f->position);
  return 1;
}

/* Buffering or flushing a file that is only read succeeds and changes nothing. */
static int image_setvbuf(lua_State *L, io_stream *stream, int mode, lua_Integer size) {
  (void)stream;
  (void)mode;
  (void)size;
  lua_pushboolean(L, 1);
  return 1;
}

static int image_flush(lua_State *L, io_stream *stream) {
  (void)stream;
  lua_pushboolean(L, 1);
  return 1;
}

static int image_close(lua_State *L, io_stream *stream) {
  open_files_close(L, stream->record);
  memset(&stream->image, 0, sizeof stream->image);
  stream->record = NULL;
  stream->methods = NULL;
  lua_pushboolean(L, 1);
  return 1;
}

const io_methods image_stream_methods = {
  read_number, test_eof,   read_line,     read_chars,  clear_error, stream_error,
  image_write, image_seek, image_setvbuf, image_flush, image_close,
};
