/*
 * The io library of the reference runtime: Lua 5.1's, with every file name
 * resolved by the virtual file system. A file is either a host stream (a file
 * on disk, a pipe or a standard stream), on which every function does what
 * stock Lua 5.1.5 does (the code follows its liolib.c), or the bytes of a file
 * in a mounted image, read in place, on which every read gives what the same
 * bytes give on disk and writes fail as on a file opened "r".
 */
#define LUA_LIB
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "lua.h"
#include "lauxlib.h"
#include "lualib.h"

#include "libs.h"
#include "open_files.h"
#include "platform.h"
#include "sandbox.h"
#include "vfs.h"

#define IO_INPUT 1
#define IO_OUTPUT 2

static const char *const fnames[] = {"input", "output"};

enum file_kind { FILE_CLOSED, FILE_DISK, FILE_PIPE, FILE_STANDARD, FILE_IMAGE };

typedef struct lua_file {
  int kind;          /* enum file_kind */
  vfs_file file;     /* file.host for host streams, file.data for image files */
  size_t position;   /* image files: where the next read starts */
  int error;         /* image files: what ferror would report, 0 for none */
  open_file *record; /* what the file holds, closed with it or with its state (NULL for standard files) */
} lua_file;

/* Stock's pushresult: the outcome of a host stream operation, from errno. */
static int pushresult(lua_State *L, int ok, const char *filename) {
  int code = errno;  /* calls to Lua API may change this value */
  if (ok) {
    lua_pushboolean(L, 1);
    return 1;
  }
  return libs_push_failure(L, code, filename);
}

static void fileerror(lua_State *L, int arg, const char *filename, int code) {
  lua_pushfstring(L, "%s: %s", filename, libs_strerror(code));
  luaL_argerror(L, arg, lua_tostring(L, -1));
}

#define tofilep(L) ((lua_file *)luaL_checkudata(L, 1, LUA_FILEHANDLE))

static int io_type(lua_State *L) {
  void *ud;
  luaL_checkany(L, 1);
  ud = lua_touserdata(L, 1);
  lua_getfield(L, LUA_REGISTRYINDEX, LUA_FILEHANDLE);
  if (ud == NULL || !lua_getmetatable(L, 1) || !lua_rawequal(L, -2, -1))
    lua_pushnil(L);  /* not a file */
  else if (((lua_file *)ud)->kind == FILE_CLOSED)
    lua_pushliteral(L, "closed file");
  else
    lua_pushliteral(L, "file");
  return 1;
}

static lua_file *tofile(lua_State *L) {
  lua_file *f = tofilep(L);
  if (f->kind == FILE_CLOSED) luaL_error(L, "attempt to use a closed file");
  return f;
}

/* A closed file first, opened after: a memory error leaves nothing open. */
static lua_file *newfile(lua_State *L) {
  lua_file *f = (lua_file *)lua_newuserdata(L, sizeof(lua_file));
  memset(f, 0, sizeof *f);
  luaL_getmetatable(L, LUA_FILEHANDLE);
  lua_setmetatable(L, -2);
  return f;
}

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
static int translate_text(lua_State *L, lua_file *f, void **copy, size_t *copySize) {
  const unsigned char *data = f->file.data;
  size_t size = libs_text_size(data, f->file.size), i, n = 0;
  unsigned char *translated;
  f->file.size = size;
  if (size == 0 || memchr(data, '\r', size) == NULL) return 0;
  translated = (unsigned char *)open_files_alloc(L, size);
  if (translated == NULL) return ENOMEM;
  for (i = 0; i < size; i++) {
    if (data[i] == '\r' && i + 1 < size && data[i + 1] == '\n') continue;
    translated[n++] = data[i];
  }
  *copy = translated;
  *copySize = size;
  f->file.data = translated;
  f->file.size = n;
  return 0;
}

static int hold_image(lua_State *L, lua_file *f, const char *mode) {
  void *copy = NULL;
  size_t copySize = 0;
  int code = reads_as_text(mode) ? translate_text(L, f, &copy, &copySize) : 0;
  if (code != 0) {
    vfs_release(&f->file);
    return code;
  }
  open_files_hold_image(f->record, f->file.image, copy, copySize);
  f->kind = FILE_IMAGE;
  return 0;
}

/* Opens a script's file name into f: 0, or an errno value. */
static int openfile(lua_State *L, lua_file *f, const char *filename, const char *mode) {
  int code = open_files_reserve(L, &f->record);
  if (code == 0) code = vfs_open(filename, mode, &f->file);
  if (code == 0 && f->file.host != NULL) {
    open_files_hold_host(f->record, OPEN_FILE_HOST, f->file.host);
    f->kind = FILE_DISK;
  } else if (code == 0) {
    code = hold_image(L, f, mode);
  }
  if (code != 0 && f->record != NULL) {
    open_files_close(L, f->record);
    f->record = NULL;
  }
  return code;
}

static int isimage(const lua_file *f) {
  return f->kind == FILE_IMAGE;
}

/*
 * In a confined session the process's standard streams are the host's, not
 * the script's: a read could wait for ever on a terminal or a pipe, and so
 * could a write into a pipe that nobody reads. There the standard streams
 * read as an empty file, and writing, flushing, seeking or buffering them
 * fails. Checked at each call, as the session may be confined later.
 */
static int sandboxed_standard(const lua_file *f) {
  return f->kind == FILE_STANDARD && vfs_confined();
}

/* The file to read from: f, or for a sandboxed standard stream an empty one. */
static lua_file *readable(lua_file *f, lua_file *empty) {
  if (!sandboxed_standard(f)) return f;
  memset(empty, 0, sizeof *empty);
  empty->kind = FILE_IMAGE;
  return empty;
}

/* nil, "standard output is not available in a sandboxed session", EBADF. */
static int refuse_standard(lua_State *L, const lua_file *f) {
  FILE *stream = f->file.host;
  lua_pushnil(L);
  lua_pushfstring(L, "%s is not available in a sandboxed session",
                  stream == stdin ? "standard input" : stream == stdout ? "standard output" : "standard error");
  lua_pushinteger(L, EBADF);
  return 3;
}

static int closefile(lua_State *L, lua_file *f) {
  int ok;
  switch (f->kind) {
    case FILE_STANDARD:
      lua_pushnil(L);
      lua_pushliteral(L, "cannot close standard file");
      return 2;
    case FILE_IMAGE:
      open_files_close(L, f->record);
      memset(&f->file, 0, sizeof f->file);
      f->record = NULL;
      f->kind = FILE_CLOSED;
      lua_pushboolean(L, 1);
      return 1;
    default:  /* a file on disk or a pipe */
      ok = open_files_close(L, f->record);
      break;
  }
  f->file.host = NULL;
  f->record = NULL;
  f->kind = FILE_CLOSED;
  return pushresult(L, ok, NULL);
}

static int io_close(lua_State *L) {
  if (lua_isnone(L, 1)) lua_rawgeti(L, LUA_ENVIRONINDEX, IO_OUTPUT);
  return closefile(L, tofile(L));
}

static int io_gc(lua_State *L) {
  lua_file *f = tofilep(L);
  if (f->kind != FILE_CLOSED) closefile(L, f);
  return 0;
}

static int io_tostring(lua_State *L) {
  lua_file *f = tofilep(L);
  if (f->kind == FILE_CLOSED)
    lua_pushliteral(L, "file (closed)");
  else if (isimage(f))
    lua_pushfstring(L, "file (%p)", (void *)f);
  else
    lua_pushfstring(L, "file (%p)", (void *)f->file.host);
  return 1;
}

static int io_open(lua_State *L) {
  const char *filename = luaL_checkstring(L, 1);
  const char *mode = luaL_optstring(L, 2, "r");
  lua_file *f = newfile(L);
  int code = openfile(L, f, filename, mode);
  return code != 0 ? libs_push_failure(L, code, filename) : 1;
}

/* A stream that failed to open: its record goes, and the failure is reported from errno. */
static int forget_record(lua_State *L, lua_file *f, const char *filename) {
  int code = errno;
  open_files_close(L, f->record);
  f->record = NULL;
  errno = code;
  return pushresult(L, 0, filename);
}

static int io_popen(lua_State *L) {
  const char *command = luaL_checkstring(L, 1);
  const char *mode = luaL_optstring(L, 2, "r");
  lua_file *f;
  int code;
  f = newfile(L);
  code = open_files_reserve(L, &f->record);
  if (code != 0) return libs_push_failure(L, code, command);
  f->file.host = lua_popen(L, command, mode);
  if (f->file.host == NULL) return forget_record(L, f, command);
  open_files_hold_host(f->record, OPEN_FILE_PIPE, f->file.host);
  f->kind = FILE_PIPE;
  return 1;
}

/* A temporary file lives in the host's own temporary folder, outside any root. */
static int io_tmpfile(lua_State *L) {
  lua_file *f;
  int code;
  f = newfile(L);
  code = open_files_reserve(L, &f->record);
  if (code != 0) return libs_push_failure(L, code, NULL);
  f->file.host = tmpfile();
  if (f->file.host == NULL) return forget_record(L, f, NULL);
  open_files_hold_host(f->record, OPEN_FILE_HOST, f->file.host);
  f->kind = FILE_DISK;
  return 1;
}

/* The file at idx, or NULL for any other value. */
static lua_file *testfile(lua_State *L, int idx) {
  lua_file *f = (lua_file *)lua_touserdata(L, idx);
  int same;
  if (f == NULL || !lua_getmetatable(L, idx)) return NULL;
  luaL_getmetatable(L, LUA_FILEHANDLE);
  same = lua_rawequal(L, -1, -2);
  lua_pop(L, 2);
  return same ? f : NULL;
}

/* The default files live in the library's environment, which getfenv hands to
 * any script: what is found there is checked before it is used as a file. */
static lua_file *getiofile(lua_State *L, int findex) {
  lua_file *f;
  lua_rawgeti(L, LUA_ENVIRONINDEX, findex);
  f = testfile(L, -1);
  if (f == NULL) luaL_error(L, "standard %s file is not a file", fnames[findex - 1]);
  if (f->kind == FILE_CLOSED) luaL_error(L, "standard %s file is closed", fnames[findex - 1]);
  return f;
}

static int g_iofile(lua_State *L, int findex, const char *mode) {
  if (!lua_isnoneornil(L, 1)) {
    const char *filename = lua_tostring(L, 1);
    if (filename) {
      int code = openfile(L, newfile(L), filename, mode);
      if (code != 0) fileerror(L, 1, filename, code);
    } else {
      tofile(L);  /* check that it's a valid file handle */
      lua_pushvalue(L, 1);
    }
    lua_rawseti(L, LUA_ENVIRONINDEX, findex);
  }
  lua_rawgeti(L, LUA_ENVIRONINDEX, findex);
  return 1;
}

static int io_input(lua_State *L) {
  return g_iofile(L, IO_INPUT, "r");
}

static int io_output(lua_State *L) {
  return g_iofile(L, IO_OUTPUT, "w");
}

static int io_readline(lua_State *L);

static void aux_lines(lua_State *L, int idx, int toclose) {
  lua_pushvalue(L, idx);
  lua_pushboolean(L, toclose);  /* close/not close file when finished */
  lua_pushcclosure(L, io_readline, 2);
}

static int f_lines(lua_State *L) {
  tofile(L);
  aux_lines(L, 1, 0);
  return 1;
}

static int io_lines(lua_State *L) {
  const char *filename;
  int code;
  if (lua_isnoneornil(L, 1)) {  /* iterates over the default input */
    lua_rawgeti(L, LUA_ENVIRONINDEX, IO_INPUT);
    return f_lines(L);
  }
  filename = luaL_checkstring(L, 1);
  code = openfile(L, newfile(L), filename, "r");
  if (code != 0) fileerror(L, 1, filename, code);
  aux_lines(L, lua_gettop(L), 1);
  return 1;
}

/*
 * {======================================================
 * READ: each format once for host streams (as stock) and once for image
 * bytes, which give the same results from memory.
 * =======================================================
 */

static size_t image_left(const lua_file *f) {
  return f->position < f->file.size ? f->file.size - f->position : 0;
}

static const char *image_next(const lua_file *f) {
  if (f->file.data == NULL) return "";  /* an empty file */
  return (const char *)f->file.data + (f->position < f->file.size ? f->position : f->file.size);
}

static int host_read_number(lua_State *L, FILE *f) {
  lua_Number d;
  if (fscanf(f, LUA_NUMBER_SCAN, &d) == 1) {
    lua_pushnumber(L, d);
    return 1;
  }
  lua_pushnil(L);  /* "result" to be removed */
  return 0;
}

static int isdigit_in(char c, int hex) {
  if (c >= '0' && c <= '9') return 1;
  return hex && ((c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'));
}

static int isspace_c(char c) {
  return c == ' ' || (c >= '\t' && c <= '\r');
}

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
    *valid = 0;  /* a word cut short: the character that differs is consumed too */
    return i + k + (i + k < n ? 1 : 0);
  }
  if (i + 1 < n && s[i] == '0' && (s[i + 1] | 0x20) == 'x') {
    hex = 1;
    digits = 1;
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

static int image_read_number(lua_State *L, lua_file *f) {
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
    lua_pushlstring(L, s, length);  /* strtod needs the terminator */
    copy = lua_tostring(L, -1);
    d = strtod(copy, &end);
    lua_pop(L, 1);
    if (end != copy) {
      lua_pushnumber(L, d);
      return 1;
    }
  }
  lua_pushnil(L);  /* "result" to be removed */
  return 0;
}

static int read_number(lua_State *L, lua_file *f) {
  return isimage(f) ? image_read_number(L, f) : host_read_number(L, f->file.host);
}

static int test_eof(lua_State *L, lua_file *f) {
  int more;
  if (isimage(f)) {
    more = image_left(f) > 0;
  } else {
    int c = getc(f->file.host);
    ungetc(c, f->file.host);
    more = (c != EOF);
  }
  lua_pushliteral(L, "");
  return more;
}

static int host_read_line(lua_State *L, FILE *f) {
  luaL_Buffer b;
  luaL_buffinit(L, &b);
  for (;;) {
    size_t l;
    char *p = luaL_prepbuffer(&b);
    if (fgets(p, LUAL_BUFFERSIZE, f) == NULL) {  /* eof? */
      luaL_pushresult(&b);
      return (lua_objlen(L, -1) > 0);  /* check whether read something */
    }
    l = strlen(p);
    if (l == 0 || p[l - 1] != '\n') {
      luaL_addsize(&b, l);
    } else {
      luaL_addsize(&b, l - 1);  /* do not include `eol' */
      luaL_pushresult(&b);
      return 1;
    }
  }
}

/*
 * Takes from the image what one fgets into a LUAL_BUFFERSIZE buffer would:
 * up to the next newline (included), at most LUAL_BUFFERSIZE - 1 bytes. The
 * text stock keeps of it ends at the first zero byte (it measures with
 * strlen); *length is that text's length.
 */
static const char *image_fgets(lua_file *f, size_t *length) {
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

static int image_read_line(lua_State *L, lua_file *f) {
  luaL_Buffer b;
  size_t l;
  const char *p;
  if (image_left(f) == 0) {
    lua_pushliteral(L, "");
    return 0;
  }
  p = image_fgets(f, &l);
  if (ends_line(p, l)) {  /* the common case: the whole line at once */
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

static int read_line(lua_State *L, lua_file *f) {
  return isimage(f) ? image_read_line(L, f) : host_read_line(L, f->file.host);
}

static int host_read_chars(lua_State *L, FILE *f, size_t n) {
  size_t rlen;  /* how much to read */
  size_t nr;    /* number of chars actually read */
  luaL_Buffer b;
  luaL_buffinit(L, &b);
  rlen = LUAL_BUFFERSIZE;  /* try to read that much each time */
  do {
    char *p = luaL_prepbuffer(&b);
    if (rlen > n) rlen = n;  /* cannot read more than asked */
    nr = fread(p, sizeof(char), rlen, f);
    luaL_addsize(&b, nr);
    n -= nr;  /* still have to read `n' chars */
  } while (n > 0 && nr == rlen);  /* until end of count or eof */
  luaL_pushresult(&b);
  return (n == 0 || lua_objlen(L, -1) > 0);
}

static int image_read_chars(lua_State *L, lua_file *f, size_t n) {
  size_t left = image_left(f);
  size_t take = n < left ? n : left;
  if (take == 0) lua_pushliteral(L, "");  /* an empty file's bytes may be no address at all */
  else lua_pushlstring(L, image_next(f), take);
  f->position += take;
  return (take == n || take > 0);
}

static int read_chars(lua_State *L, lua_file *f, size_t n) {
  return isimage(f) ? image_read_chars(L, f, n) : host_read_chars(L, f->file.host, n);
}

static void clear_error(lua_file *f) {
  if (isimage(f)) f->error = 0;
  else clearerr(f->file.host);
}

/* The error that ferror would report, or 0. */
static int stream_error(const lua_file *f) {
  if (isimage(f)) return f->error;
  return ferror(f->file.host) ? errno : 0;
}

static int g_read(lua_State *L, lua_file *file, int first) {
  int nargs = lua_gettop(L) - 1;
  int success;
  int n;
  int error;
  lua_file empty;
  lua_file *f = readable(file, &empty);
  clear_error(f);
  if (nargs == 0) {  /* no arguments? */
    success = read_line(L, f);
    n = first + 1;  /* to return 1 result */
  } else {  /* ensure stack space for all results and for auxlib's buffer */
    luaL_checkstack(L, nargs + LUA_MINSTACK, "too many arguments");
    success = 1;
    for (n = first; nargs-- && success; n++) {
      if (lua_type(L, n) == LUA_TNUMBER) {
        size_t l = (size_t)lua_tointeger(L, n);
        success = (l == 0) ? test_eof(L, f) : read_chars(L, f, l);
      } else {
        const char *p = lua_tostring(L, n);
        luaL_argcheck(L, p && p[0] == '*', n, "invalid option");
        switch (p[1]) {
          case 'n':
            success = read_number(L, f);
            break;
          case 'l':
            success = read_line(L, f);
            break;
          case 'a':
            read_chars(L, f, ~((size_t)0));  /* read MAX_SIZE_T chars */
            success = 1;  /* always success */
            break;
          default:
            return luaL_argerror(L, n, "invalid format");
        }
      }
    }
  }
  error = stream_error(f);
  if (error != 0) return libs_push_failure(L, error, NULL);
  if (!success) {
    lua_pop(L, 1);  /* remove last result */
    lua_pushnil(L);  /* push nil instead */
  }
  return n - first;
}

static int io_read(lua_State *L) {
  return g_read(L, getiofile(L, IO_INPUT), 1);
}

static int f_read(lua_State *L) {
  return g_read(L, tofile(L), 2);
}

static int io_readline(lua_State *L) {
  lua_file *f = testfile(L, lua_upvalueindex(1));
  lua_file empty;
  lua_file *source;
  int success;
  int error;
  if (f == NULL || f->kind == FILE_CLOSED) luaL_error(L, "file is already closed");
  source = readable(f, &empty);
  success = read_line(L, source);
  error = stream_error(source);
  if (error != 0) return luaL_error(L, "%s", libs_strerror(error));
  if (success) return 1;
  if (lua_toboolean(L, lua_upvalueindex(2))) {  /* generator created file? */
    lua_settop(L, 0);
    lua_pushvalue(L, lua_upvalueindex(1));
    closefile(L, f);
  }
  return 0;
}

/* }====================================================== */

/* What writing does to a file opened "r" on disk: nothing is written, and
 * anything but an empty string fails with EBADF. */
static int image_write(lua_State *L, lua_file *f, int arg) {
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
  f->error = EBADF;
  return libs_push_failure(L, EBADF, NULL);
}

static int g_write(lua_State *L, lua_file *file, int arg) {
  int nargs = lua_gettop(L) - 1;
  int status = 1;
  FILE *f = file->file.host;
  if (isimage(file)) return image_write(L, file, arg);
  if (sandboxed_standard(file)) return refuse_standard(L, file);
  for (; nargs--; arg++) {
    if (lua_type(L, arg) == LUA_TNUMBER) {
      status = status && fprintf(f, LUA_NUMBER_FMT, lua_tonumber(L, arg)) > 0;
    } else {
      size_t l;
      const char *s = luaL_checklstring(L, arg, &l);
      status = status && (fwrite(s, sizeof(char), l, f) == l);
    }
  }
  return pushresult(L, status, NULL);
}

static int io_write(lua_State *L) {
  return g_write(L, getiofile(L, IO_OUTPUT), 1);
}

static int f_write(lua_State *L) {
  return g_write(L, tofile(L), 2);
}

/* fseek's rules on the image bytes: any position from 0 on, even past the end. */
static int image_seek(lua_State *L, lua_file *f, int op, long offset) {
  double base = op == 0 ? 0 : op == 1 ? (double)f->position : (double)f->file.size;
  double target = base + (double)offset;
  if (target < 0) return libs_push_failure(L, EINVAL, NULL);
  f->position = (size_t)target;
  lua_pushinteger(L, (lua_Integer)f->position);
  return 1;
}

static int f_seek(lua_State *L) {
  static const int mode[] = {SEEK_SET, SEEK_CUR, SEEK_END};
  static const char *const modenames[] = {"set", "cur", "end", NULL};
  lua_file *f = tofile(L);
  int op = luaL_checkoption(L, 2, "cur", modenames);
  long offset = luaL_optlong(L, 3, 0);
  if (isimage(f)) return image_seek(L, f, op, offset);
  if (sandboxed_standard(f)) return refuse_standard(L, f);
  op = fseek(f->file.host, offset, mode[op]);
  if (op) return pushresult(L, 0, NULL);  /* error */
  lua_pushinteger(L, ftell(f->file.host));
  return 1;
}

/*
 * msvcrt allocates the buffer that setvbuf asks for, for each file, where no
 * memory limit counts it (2^27 bytes for a file under a limit of 1 MiB). A
 * larger buffer than this saves no system call worth having, so a larger size
 * is taken as this one: a session's files then hold at most
 * OPEN_FILES_MAX * IO_MAX_BUFFER bytes of buffers (16 MiB).
 */
#define IO_MAX_BUFFER (64 * 1024)

/*
 * The buffer of a standard stream. Asked to buffer without a buffer given,
 * glibc keeps the one byte that a stream made unbuffered has (Node.js makes
 * the standard streams so), and the stream stays unbuffered. A standard
 * stream outlives every state and this library's own mapping, so its buffer
 * is allocated once for the process and never freed; null if it cannot be.
 */
#define STANDARD_BUFFER_SIZE LUAL_BUFFERSIZE

static char *standard_buffer(FILE *stream) {
  static char *buffers[3];
  const int i = stream == stdin ? 0 : stream == stdout ? 1 : 2;
  char *buffer;
  platform_lock_session();
  if (buffers[i] == NULL) buffers[i] = (char *)malloc(STANDARD_BUFFER_SIZE);
  buffer = buffers[i];
  platform_unlock_session();
  return buffer;
}

static int f_setvbuf(lua_State *L) {
  static const int mode[] = {_IONBF, _IOFBF, _IOLBF};
  static const char *const modenames[] = {"no", "full", "line", NULL};
  lua_file *f = tofile(L);
  int op = luaL_checkoption(L, 2, NULL, modenames);
  lua_Integer sz = luaL_optinteger(L, 3, LUAL_BUFFERSIZE);
  char *buffer = NULL;
  int res;
  if (sandboxed_standard(f)) return refuse_standard(L, f);
  if (sz > IO_MAX_BUFFER) sz = IO_MAX_BUFFER;
  if (f->kind == FILE_STANDARD && mode[op] != _IONBF) {
    buffer = standard_buffer(f->file.host);
    if (buffer != NULL && (sz <= 0 || sz > STANDARD_BUFFER_SIZE)) sz = STANDARD_BUFFER_SIZE;
  }
  res = isimage(f) ? 0 : setvbuf(f->file.host, buffer, mode[op], sz);
  return pushresult(L, res == 0, NULL);
}

/* Flushing a file that was only read succeeds and changes nothing. */
static int flush_file(lua_State *L, lua_file *f) {
  if (sandboxed_standard(f)) return refuse_standard(L, f);
  return pushresult(L, isimage(f) || fflush(f->file.host) == 0, NULL);
}

static int io_flush(lua_State *L) {
  return flush_file(L, getiofile(L, IO_OUTPUT));
}

static int f_flush(lua_State *L) {
  return flush_file(L, tofile(L));
}

static const luaL_Reg iolib[] = {
  {"close", io_close},
  {"flush", io_flush},
  {"input", io_input},
  {"lines", io_lines},
  {"open", io_open},
  {"output", io_output},
  {"popen", io_popen},
  {"read", io_read},
  {"tmpfile", io_tmpfile},
  {"type", io_type},
  {"write", io_write},
  {NULL, NULL}
};

static const luaL_Reg flib[] = {
  {"close", io_close},
  {"flush", f_flush},
  {"lines", f_lines},
  {"read", f_read},
  {"seek", f_seek},
  {"setvbuf", f_setvbuf},
  {"write", f_write},
  {"__gc", io_gc},
  {"__tostring", io_tostring},
  {NULL, NULL}
};

/* In a state opened in a confined session, getmetatable answers false for a
 * file: a script could otherwise replace or remove the __gc that closes
 * what it drops. */
static void createmeta(lua_State *L) {
  luaL_newmetatable(L, LUA_FILEHANDLE);  /* create metatable for file handles */
  lua_pushvalue(L, -1);
  lua_setfield(L, -2, "__index");  /* metatable.__index = metatable */
  luaL_register(L, NULL, flib);
  if (vfs_confined()) {
    lua_pushboolean(L, 0);
    lua_setfield(L, -2, "__metatable");
  }
}

static void createstdfile(lua_State *L, FILE *stream, int k, const char *fname) {
  lua_file *f = newfile(L);
  f->kind = FILE_STANDARD;
  f->file.host = stream;
  if (k > 0) {
    lua_pushvalue(L, -1);
    lua_rawseti(L, LUA_ENVIRONINDEX, k);
  }
  lua_setfield(L, -2, fname);
}

LUALIB_API int luaopen_io(lua_State *L) {
  createmeta(L);
  /* the library's private environment holds the default files */
  lua_createtable(L, 2, 0);
  lua_replace(L, LUA_ENVIRONINDEX);
  luaL_register(L, LUA_IOLIBNAME, iolib);
  sandbox_apply(L, LUA_IOLIBNAME);  /* io.popen and io.tmpfile in a sandbox */
  createstdfile(L, stdin, IO_INPUT, "stdin");
  createstdfile(L, stdout, IO_OUTPUT, "stdout");
  createstdfile(L, stderr, 0, "stderr");
  return 1;
}
