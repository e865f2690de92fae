/*
 * The io library of the reference runtime: stock Lua 5.1.5's liolib.c, in its
 * order and with its names, with every file name resolved by the virtual file
 * system. Each kind of file has one record of operations (io_stream.h), which
 * the library's functions call without asking the kind. Files on disk, pipes
 * and the standard streams have theirs here, where every operation is
 * stock's (in a sandboxed session the standard streams have one of their own:
 * an empty file that refuses the rest); files in a mounted image have theirs
 * in image_stream.c, which gives the same results from the bytes in memory.
 */
#define LUA_LIB
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "lua.h"
#include "lauxlib.h"
#include "lualib.h"

#include "image_stream.h"
#include "io_stream.h"
#include "libs.h"
#include "open_files.h"
#include "platform.h"
#include "sandbox.h"
#include "vfs.h"

#define IO_INPUT 1
#define IO_OUTPUT 2

static const char *const fnames[] = {"input", "output"};

/* The records of the host streams, defined below their operations. */
static const io_methods file_methods;
static const io_methods standard_methods;
static const io_methods sandboxed_standard_methods;

static int pushresult(lua_State *L, int ok, const char *filename) {
  int code = errno; /* calls to Lua API may change this value */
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

#define tofilep(L) ((io_stream *)luaL_checkudata(L, 1, LUA_FILEHANDLE))

static int io_type(lua_State *L) {
  void *ud;
  luaL_checkany(L, 1);
  ud = lua_touserdata(L, 1);
  lua_getfield(L, LUA_REGISTRYINDEX, LUA_FILEHANDLE);
  if (ud == NULL || !lua_getmetatable(L, 1) || !lua_rawequal(L, -2, -1)) lua_pushnil(L); /* not a file */
  else if (((io_stream *)ud)->methods == NULL) lua_pushliteral(L, "closed file");
  else lua_pushliteral(L, "file");
  return 1;
}

static io_stream *tofile(lua_State *L) {
  io_stream *f = tofilep(L);
  if (f->methods == NULL) luaL_error(L, "attempt to use a closed file");
  return f;
}

/* A closed file first, opened after: a memory error leaves nothing open. */
static io_stream *newfile(lua_State *L) {
  io_stream *f = (io_stream *)lua_newuserdata(L, sizeof(io_stream));
  memset(f, 0, sizeof *f);
  luaL_getmetatable(L, LUA_FILEHANDLE);
  lua_setmetatable(L, -2);
  return f;
}

/* Opens a script's file name into f: 0, or an errno value. */
static int openfile(lua_State *L, io_stream *f, const char *filename, const char *mode) {
  vfs_file file;
  int code = open_files_reserve(L, &f->record);
  if (code == 0) code = vfs_open(filename, mode, &file);
  if (code == 0 && file.host != NULL) {
    open_files_hold_host(f->record, OPEN_FILE_HOST, file.host);
    f->host = file.host;
    f->methods = &file_methods;
  } else if (code == 0) {
    code = image_stream_open(L, f, &file, mode);
  }
  if (code != 0 && f->record != NULL) {
    open_files_close(L, f->record);
    f->record = NULL;
  }
  return code;
}

/*
 * In a confined session the process's standard streams are the host's, not
 * the script's: a read could wait for ever on a terminal or a pipe, and so
 * could a write into a pipe that nobody reads. There the standard streams
 * read as an empty file, and writing, flushing, seeking or buffering them
 * fails. Checked at each call, as the session may be confined later.
 */
static const io_methods *methods_of(const io_stream *f) {
  if (f->methods == &standard_methods && vfs_confined()) return &sandboxed_standard_methods;
  return f->methods;
}

/* The standard streams cannot be closed (stock's io_noclose). */
static int io_noclose(lua_State *L, io_stream *f) {
  (void)f;
  lua_pushnil(L);
  lua_pushliteral(L, "cannot close standard file");
  return 2;
}

/* Files on disk and pipes: their record fcloses or pcloses them. */
static int io_fclose(lua_State *L, io_stream *f) {
  int ok = open_files_close(L, f->record);
  f->host = NULL;
  f->record = NULL;
  f->methods = NULL;
  return pushresult(L, ok, NULL);
}

static int aux_close(lua_State *L, io_stream *f) {
  return methods_of(f)->close(L, f);
}

static int io_close(lua_State *L) {
  if (lua_isnone(L, 1)) lua_rawgeti(L, LUA_ENVIRONINDEX, IO_OUTPUT);
  return aux_close(L, tofile(L));
}

static int io_gc(lua_State *L) {
  io_stream *f = tofilep(L);
  /* ignore closed files */
  if (f->methods != NULL) aux_close(L, f);
  return 0;
}

/* A host stream prints as stock prints it; a file in an image has no FILE. */
static int io_tostring(lua_State *L) {
  io_stream *f = tofilep(L);
  if (f->methods == NULL) lua_pushliteral(L, "file (closed)");
  else lua_pushfstring(L, "file (%p)", f->host != NULL ? (void *)f->host : (void *)f);
  return 1;
}

static int io_open(lua_State *L) {
  const char *filename = luaL_checkstring(L, 1);
  const char *mode = luaL_optstring(L, 2, "r");
  io_stream *f = newfile(L);
  int code = openfile(L, f, filename, mode);
  return code != 0 ? libs_push_failure(L, code, filename) : 1;
}

/* A stream that failed to open: its record goes, and the failure is reported from errno. */
static int forget_record(lua_State *L, io_stream *f, const char *filename) {
  int code = errno;
  open_files_close(L, f->record);
  f->record = NULL;
  errno = code;
  return pushresult(L, 0, filename);
}

/* A pipe's record pcloses it, where stock gives popen its own __close. */
static int io_popen(lua_State *L) {
  const char *command = luaL_checkstring(L, 1);
  const char *mode = luaL_optstring(L, 2, "r");
  io_stream *f;
  int code;
  f = newfile(L);
  code = open_files_reserve(L, &f->record);
  if (code != 0) return libs_push_failure(L, code, command);
  f->host = lua_popen(L, command, mode);
  if (f->host == NULL) return forget_record(L, f, command);
  open_files_hold_host(f->record, OPEN_FILE_PIPE, f->host);
  f->methods = &file_methods;
  return 1;
}

/* A temporary file lives in the host's own temporary folder, outside any root. */
static int io_tmpfile(lua_State *L) {
  io_stream *f;
  int code;
  f = newfile(L);
  code = open_files_reserve(L, &f->record);
  if (code != 0) return libs_push_failure(L, code, NULL);
  f->host = tmpfile();
  if (f->host == NULL) return forget_record(L, f, NULL);
  open_files_hold_host(f->record, OPEN_FILE_HOST, f->host);
  f->methods = &file_methods;
  return 1;
}

/* The file at idx, or NULL for any other value. */
static io_stream *testfile(lua_State *L, int idx) {
  io_stream *f = (io_stream *)lua_touserdata(L, idx);
  int same;
  if (f == NULL || !lua_getmetatable(L, idx)) return NULL;
  luaL_getmetatable(L, LUA_FILEHANDLE);
  same = lua_rawequal(L, -1, -2);
  lua_pop(L, 2);
  return same ? f : NULL;
}

/* The default files live in the library's environment, which getfenv hands to
 * any script: what is found there is checked before it is used as a file. */
static io_stream *getiofile(lua_State *L, int findex) {
  io_stream *f;
  lua_rawgeti(L, LUA_ENVIRONINDEX, findex);
  f = testfile(L, -1);
  if (f == NULL) luaL_error(L, "standard %s file is not a file", fnames[findex - 1]);
  if (f->methods == NULL) luaL_error(L, "standard %s file is closed", fnames[findex - 1]);
  return f;
}

static int g_iofile(lua_State *L, int findex, const char *mode) {
  if (!lua_isnoneornil(L, 1)) {
    const char *filename = lua_tostring(L, 1);
    if (filename) {
      int code = openfile(L, newfile(L), filename, mode);
      if (code != 0) fileerror(L, 1, filename, code);
    } else {
      tofile(L); /* check that it's a valid file handle */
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
  lua_pushboolean(L, toclose); /* close/not close file when finished */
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
  if (lua_isnoneornil(L, 1)) { /* iterates over the default input */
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
 * READ: stock's reads are the host streams' operations; g_read and
 * io_readline call the file's own.
 * =======================================================
 */

static int read_number(lua_State *L, io_stream *s) {
  FILE *f = s->host;
  lua_Number d;
  if (fscanf(f, LUA_NUMBER_SCAN, &d) == 1) {
    lua_pushnumber(L, d);
    return 1;
  }
  lua_pushnil(L); /* "result" to be removed */
  return 0;
}

static int test_eof(lua_State *L, io_stream *s) {
  FILE *f = s->host;
  int c = getc(f);
  ungetc(c, f);
  lua_pushliteral(L, ""); /* stock's lua_pushlstring(L, NULL, 0) hands memcpy a null pointer */
  return (c != EOF);
}

static int read_line(lua_State *L, io_stream *s) {
  FILE *f = s->host;
  luaL_Buffer b;
  luaL_buffinit(L, &b);
  for (;;) {
    size_t l;
    char *p = luaL_prepbuffer(&b);
    if (fgets(p, LUAL_BUFFERSIZE, f) == NULL) { /* eof? */
      luaL_pushresult(&b);
      return (lua_objlen(L, -1) > 0); /* check whether read something */
    }
    l = strlen(p);
    if (l == 0 || p[l - 1] != '\n') {
      luaL_addsize(&b, l);
    } else {
      luaL_addsize(&b, l - 1); /* do not include `eol' */
      luaL_pushresult(&b);
      return 1;
    }
  }
}

static int read_chars(lua_State *L, io_stream *s, size_t n) {
  FILE *f = s->host;
  size_t rlen; /* how much to read */
  size_t nr;   /* number of chars actually read */
  luaL_Buffer b;
  luaL_buffinit(L, &b);
  rlen = LUAL_BUFFERSIZE; /* try to read that much each time */
  do {
    char *p = luaL_prepbuffer(&b);
    if (rlen > n) rlen = n; /* cannot read more than asked */
    nr = fread(p, sizeof(char), rlen, f);
    luaL_addsize(&b, nr);
    n -= nr;                     /* still have to read `n' chars */
  } while (n > 0 && nr == rlen); /* until end of count or eof */
  luaL_pushresult(&b);
  return (n == 0 || lua_objlen(L, -1) > 0);
}

static void clear_error(io_stream *s) {
  clearerr(s->host);
}

static int stream_error(io_stream *s) {
  return ferror(s->host) ? errno : 0;
}

static int g_read(lua_State *L, io_stream *f, int first) {
  const io_methods *m = methods_of(f);
  int nargs = lua_gettop(L) - 1;
  int success;
  int n;
  int error;
  m->clear_error(f);
  if (nargs == 0) { /* no arguments? */
    success = m->read_line(L, f);
    n = first + 1; /* to return 1 result */
  } else {         /* ensure stack space for all results and for auxlib's buffer */
    luaL_checkstack(L, nargs + LUA_MINSTACK, "too many arguments");
    success = 1;
    for (n = first; nargs-- && success; n++) {
      if (lua_type(L, n) == LUA_TNUMBER) {
        size_t l = (size_t)lua_tointeger(L, n);
        success = (l == 0) ? m->test_eof(L, f) : m->read_chars(L, f, l);
      } else {
        const char *p = lua_tostring(L, n);
        luaL_argcheck(L, p && p[0] == '*', n, "invalid option");
        switch (p[1]) {
          case 'n':
            success = m->read_number(L, f);
            break;
          case 'l':
            success = m->read_line(L, f);
            break;
          case 'a':
            m->read_chars(L, f, ~((size_t)0)); /* read MAX_SIZE_T chars */
            success = 1;                       /* always success */
            break;
          default:
            return luaL_argerror(L, n, "invalid format");
        }
      }
    }
  }
  error = m->error(f);
  if (error != 0) return libs_push_failure(L, error, NULL);
  if (!success) {
    lua_pop(L, 1);  /* remove last result */
    lua_pushnil(L); /* push nil instead */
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
  io_stream *f = testfile(L, lua_upvalueindex(1));
  const io_methods *methods;
  int sucess;
  int error;
  if (f == NULL || f->methods == NULL) luaL_error(L, "file is already closed");
  methods = methods_of(f);
  sucess = methods->read_line(L, f);
  error = methods->error(f);
  if (error != 0) return luaL_error(L, "%s", libs_strerror(error));
  if (sucess) return 1;
  if (lua_toboolean(L, lua_upvalueindex(2))) { /* generator created file? */
    lua_settop(L, 0);
    lua_pushvalue(L, lua_upvalueindex(1));
    aux_close(L, f);
  }
  return 0;
}

/* }====================================================== */

static int g_write(lua_State *L, io_stream *f, int arg) {
  return methods_of(f)->write(L, f, arg);
}

static int file_write(lua_State *L, io_stream *stream, int arg) {
  FILE *f = stream->host;
  int nargs = lua_gettop(L) - 1;
  int status = 1;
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

static int f_seek(lua_State *L) {
  static const int mode[] = {SEEK_SET, SEEK_CUR, SEEK_END};
  static const char *const modenames[] = {"set", "cur", "end", NULL};
  io_stream *f = tofile(L);
  int op = luaL_checkoption(L, 2, "cur", modenames);
  long offset = luaL_optlong(L, 3, 0);
  return methods_of(f)->seek(L, f, mode[op], offset);
}

static int file_seek(lua_State *L, io_stream *s, int whence, long offset) {
  FILE *f = s->host;
  if (fseek(f, offset, whence)) return pushresult(L, 0, NULL); /* error */
  lua_pushinteger(L, ftell(f));
  return 1;
}

static int f_setvbuf(lua_State *L) {
  static const int mode[] = {_IONBF, _IOFBF, _IOLBF};
  static const char *const modenames[] = {"no", "full", "line", NULL};
  io_stream *f = tofile(L);
  int op = luaL_checkoption(L, 2, NULL, modenames);
  lua_Integer sz = luaL_optinteger(L, 3, LUAL_BUFFERSIZE);
  return methods_of(f)->setvbuf(L, f, mode[op], sz);
}

/*
 * msvcrt allocates the buffer that setvbuf asks for, for each file, where no
 * memory limit counts it (2^27 bytes for a file under a limit of 1 MiB). A
 * larger buffer than this saves no system call worth having, so a larger size
 * is taken as this one: a session's files then hold at most
 * OPEN_FILES_MAX * IO_MAX_BUFFER bytes of buffers (16 MiB).
 */
#define IO_MAX_BUFFER (64 * 1024)

static int file_setvbuf(lua_State *L, io_stream *s, int mode, lua_Integer sz) {
  if (sz > IO_MAX_BUFFER) sz = IO_MAX_BUFFER;
  return pushresult(L, setvbuf(s->host, NULL, mode, sz) == 0, NULL);
}

static int io_flush(lua_State *L) {
  io_stream *f = getiofile(L, IO_OUTPUT);
  return methods_of(f)->flush(L, f);
}

static int f_flush(lua_State *L) {
  io_stream *f = tofile(L);
  return methods_of(f)->flush(L, f);
}

static int file_flush(lua_State *L, io_stream *s) {
  return pushresult(L, fflush(s->host) == 0, NULL);
}

static const io_methods file_methods = {
  read_number, test_eof,  read_line,    read_chars, clear_error, stream_error,
  file_write,  file_seek, file_setvbuf, file_flush, io_fclose,
};

/*
 * {======================================================
 * The standard streams: a host stream's operations, but for their buffer and
 * close; in a sandboxed session an empty file that refuses the rest.
 * =======================================================
 */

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

static int standard_setvbuf(lua_State *L, io_stream *s, int mode, lua_Integer sz) {
  char *buffer = mode != _IONBF ? standard_buffer(s->host) : NULL;
  if (sz > IO_MAX_BUFFER) sz = IO_MAX_BUFFER;
  if (buffer != NULL && (sz <= 0 || sz > STANDARD_BUFFER_SIZE)) sz = STANDARD_BUFFER_SIZE;
  return pushresult(L, setvbuf(s->host, buffer, mode, sz) == 0, NULL);
}

static const io_methods standard_methods = {
  read_number, test_eof,  read_line,        read_chars, clear_error, stream_error,
  file_write,  file_seek, standard_setvbuf, file_flush, io_noclose,
};

/* What the reads of an empty file give: nil for a number, else "". */
static int read_no_number(lua_State *L, io_stream *s) {
  (void)s;
  lua_pushnil(L);
  return 0;
}

static int read_nothing(lua_State *L, io_stream *s) {
  (void)s;
  lua_pushliteral(L, "");
  return 0;
}

static int read_no_chars(lua_State *L, io_stream *s, size_t n) {
  (void)n;
  return read_nothing(L, s);
}

static void clear_no_error(io_stream *s) {
  (void)s;
}

static int no_error(io_stream *s) {
  (void)s;
  return 0;
}

/* nil, "standard output is not available in a sandboxed session", EBADF. */
static int refuse_standard(lua_State *L, io_stream *s) {
  FILE *stream = s->host;
  lua_pushnil(L);
  lua_pushfstring(L, "%s is not available in a sandboxed session",
                  stream == stdin    ? "standard input"
                  : stream == stdout ? "standard output"
                                     : "standard error");
  lua_pushinteger(L, EBADF);
  return 3;
}

static int refuse_write(lua_State *L, io_stream *s, int arg) {
  (void)arg;
  return refuse_standard(L, s);
}

static int refuse_seek(lua_State *L, io_stream *s, int whence, long offset) {
  (void)whence;
  (void)offset;
  return refuse_standard(L, s);
}

static int refuse_setvbuf(lua_State *L, io_stream *s, int mode, lua_Integer sz) {
  (void)mode;
  (void)sz;
  return refuse_standard(L, s);
}

static const io_methods sandboxed_standard_methods = {
  read_no_number, read_nothing, read_nothing,   read_no_chars,   clear_no_error, no_error,
  refuse_write,   refuse_seek,  refuse_setvbuf, refuse_standard, io_noclose,
};

/* }====================================================== */

static const luaL_Reg iolib[] = {
  {"close", io_close},     {"flush", io_flush},   {"input", io_input}, {"lines", io_lines},
  {"open", io_open},       {"output", io_output}, {"popen", io_popen}, {"read", io_read},
  {"tmpfile", io_tmpfile}, {"type", io_type},     {"write", io_write}, {NULL, NULL},
};

static const luaL_Reg flib[] = {
  {"close", io_close}, {"flush", f_flush}, {"lines", f_lines},
  {"read", f_read},    {"seek", f_seek},   {"setvbuf", f_setvbuf},
  {"write", f_write},  {"__gc", io_gc},    {"__tostring", io_tostring},
  {NULL, NULL},
};

/* In a state opened in a confined session, getmetatable answers false for a
 * file: a script could otherwise replace or remove the __gc that closes
 * what it drops. */
static void createmeta(lua_State *L) {
  luaL_newmetatable(L, LUA_FILEHANDLE); /* create metatable for file handles */
  lua_pushvalue(L, -1);
  lua_setfield(L, -2, "__index"); /* metatable.__index = metatable */
  luaL_register(L, NULL, flib);
  if (vfs_confined()) {
    lua_pushboolean(L, 0);
    lua_setfield(L, -2, "__metatable");
  }
}

static void createstdfile(lua_State *L, FILE *stream, int k, const char *fname) {
  io_stream *f = newfile(L);
  f->host = stream;
  f->methods = &standard_methods;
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
  sandbox_apply(L, LUA_IOLIBNAME); /* io.popen and io.tmpfile in a sandbox */
  createstdfile(L, stdin, IO_INPUT, "stdin");
  createstdfile(L, stdout, IO_OUTPUT, "stdout");
  createstdfile(L, stderr, 0, "stderr");
  return 1;
}
