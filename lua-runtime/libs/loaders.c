/*
 * Loading chunks: luaL_loadfile's rules over the virtual file system, and the
 * base library's load, loadstring, loadfile and dofile on top of them (with
 * print, which meets the same standard streams). Lua 5.1
 * runs precompiled chunks without verifying them, and a crafted one reads and
 * writes any memory, so every loader refuses them while the session is
 * confined; it checks at each call, as the session may become confined after
 * a state was opened.
 */
#define LUA_LIB
#include <errno.h>
#include <stdio.h>
#include <string.h>

#include "lua.h"
#include "lauxlib.h"
#include "lualib.h"

#include "libs.h"
#include "vfs.h"

#define BYTECODE_MARK (LUA_SIGNATURE[0])

/* Stock's errfile: "cannot <what> <name>: <strerror>", replacing the chunk name. */
static int errfile(lua_State *L, const char *what, int fnameindex, int code) {
  const char *filename = lua_tostring(L, fnameindex) + 1;
  lua_pushfstring(L, "cannot %s %s: %s", what, filename, libs_strerror(code));
  lua_remove(L, fnameindex);
  return LUA_ERRFILE;
}

/* The refusal of a precompiled file, in place of the chunk name. */
static int refuse_file(lua_State *L, int fnameindex) {
  lua_pushfstring(L, "%s: " LIBS_BYTECODE_REFUSED, lua_tostring(L, fnameindex) + 1);
  lua_remove(L, fnameindex);
  return LUA_ERRFILE;
}

typedef struct host_reader {
  int extraline;
  FILE *f;
  char buff[LUAL_BUFFERSIZE];
} host_reader;

static const char *read_host(lua_State *L, void *ud, size_t *size) {
  host_reader *lf = (host_reader *)ud;
  (void)L;
  if (lf->extraline) {
    lf->extraline = 0;
    *size = 1;
    return "\n";
  }
  if (feof(lf->f)) return NULL;
  *size = fread(lf->buff, 1, sizeof(lf->buff), lf->f);
  return (*size > 0) ? lf->buff : NULL;
}

/* luaL_loadfile from a host stream; a named file is reopened in binary mode
 * for a precompiled chunk, as stock does, and closed in the end. */
static int load_host(lua_State *L, FILE *f, const char *filename, int fnameindex) {
  host_reader lf;
  int status, readstatus, c;
  lf.extraline = 0;
  lf.f = f;
  c = getc(lf.f);
  if (c == '#') { /* Unix exec. file? */
    lf.extraline = 1;
    while ((c = getc(lf.f)) != EOF && c != '\n') continue; /* skip first line */
    if (c == '\n') c = getc(lf.f);
  }
  if (c == BYTECODE_MARK && vfs_confined()) {
    if (filename) fclose(lf.f);
    return refuse_file(L, fnameindex);
  }
  if (c == BYTECODE_MARK && filename) { /* binary file? */
    vfs_file reopened;
    int code;
    fclose(lf.f);
    code = vfs_open(filename, "rb", &reopened);
    if (code != 0) return errfile(L, "reopen", fnameindex, code);
    if (reopened.host == NULL) { /* replaced by an image file meanwhile */
      vfs_release(&reopened);
      return errfile(L, "reopen", fnameindex, EINVAL);
    }
    lf.f = reopened.host;
    /* skip eventual `#!...' */
    while ((c = getc(lf.f)) != EOF && c != BYTECODE_MARK) continue;
    lf.extraline = 0;
  }
  ungetc(c, lf.f);
  status = lua_load(L, read_host, &lf, lua_tostring(L, -1));
  readstatus = ferror(lf.f);
  if (filename) fclose(lf.f); /* close file (even in case of errors) */
  if (readstatus) {
    lua_settop(L, fnameindex); /* ignore results from `lua_load' */
    return errfile(L, "read", fnameindex, errno);
  }
  lua_remove(L, fnameindex);
  return status;
}

typedef struct image_reader {
  int extraline;
  const char *data;
  size_t size;
} image_reader;

static const char *read_image(lua_State *L, void *ud, size_t *size) {
  image_reader *reader = (image_reader *)ud;
  (void)L;
  if (reader->extraline) {
    reader->extraline = 0;
    *size = 1;
    return "\n";
  }
  if (reader->size == 0) return NULL;
  *size = reader->size;
  reader->size = 0;
  return reader->data;
}

/* Where load_host would start reading the same bytes: after a first line
 * that begins with '#', and for a precompiled chunk at its first mark. */
static size_t chunk_start(const char *data, size_t size, int *extraline) {
  size_t start = 0;
  *extraline = 0;
  if (size > 0 && data[0] == '#') {
    const char *newline = (const char *)memchr(data, '\n', size);
    *extraline = 1;
    start = newline != NULL ? (size_t)(newline - data) + 1 : size;
  }
  if (start < size && data[start] == BYTECODE_MARK) {
    const char *mark = (const char *)memchr(data, BYTECODE_MARK, size);
    *extraline = 0;
    start = (size_t)(mark - data);
  }
  return start;
}

/* luaL_loadfile from a file in an image; gives back the image reference. */
static int load_image(lua_State *L, vfs_file *file, int fnameindex) {
  image_reader reader;
  int status;
  const char *data = (const char *)file->data;
  /* read in text mode, as stock opens it; a precompiled chunk in binary mode */
  size_t end = libs_text_size(file->data, file->size);
  size_t start = chunk_start(data, end, &reader.extraline);
  int precompiled = start < end && data[start] == BYTECODE_MARK;
  if (precompiled && vfs_confined()) {
    vfs_release(file);
    return refuse_file(L, fnameindex);
  }
  if (precompiled) end = file->size;
  reader.data = data + start;
  reader.size = end - start;
  status = lua_load(L, read_image, &reader, lua_tostring(L, -1));
  vfs_release(file);
  lua_remove(L, fnameindex);
  return status;
}

int libs_loadfile(lua_State *L, const char *filename) {
  int fnameindex = lua_gettop(L) + 1; /* index of filename on the stack */
  vfs_file file;
  int code;
  if (filename == NULL) {
    lua_pushliteral(L, "=stdin");
    /* A sandboxed session's standard input is the host's: it reads as empty. */
    if (vfs_confined()) {
      vfs_file none;
      memset(&none, 0, sizeof none);
      none.data = (const unsigned char *)"";
      return load_image(L, &none, fnameindex);
    }
    return load_host(L, stdin, NULL, fnameindex);
  }
  lua_pushfstring(L, "@%s", filename);
  code = vfs_open(filename, "r", &file);
  if (code != 0) return errfile(L, "open", fnameindex, code);
  if (file.host == NULL) return load_image(L, &file, fnameindex);
  return load_host(L, file.host, filename, fnameindex);
}

static int load_aux(lua_State *L, int status) {
  if (status == 0) return 1;
  lua_pushnil(L);
  lua_insert(L, -2); /* put before error message */
  return 2;          /* return nil plus error message */
}

static int refused_chunk(lua_State *L) {
  lua_pushnil(L);
  lua_pushliteral(L, LIBS_BYTECODE_REFUSED);
  return 2;
}

static int loader_loadstring(lua_State *L) {
  size_t l;
  const char *s = luaL_checklstring(L, 1, &l);
  const char *chunkname = luaL_optstring(L, 2, s);
  if (l > 0 && s[0] == BYTECODE_MARK && vfs_confined()) return refused_chunk(L);
  return load_aux(L, luaL_loadbuffer(L, s, l, chunkname));
}

static int loader_loadfile(lua_State *L) {
  const char *fname = luaL_optstring(L, 1, NULL);
  return load_aux(L, libs_loadfile(L, fname));
}

typedef struct function_reader {
  int confined;
  int first;
  int refused;
} function_reader;

/*
 * Stock's reader for load: calls the function and keeps its string in the
 * reserved stack slot 3 (lua_load uses the stack above). The first piece
 * decides whether the chunk is precompiled; a refused chunk ends there.
 */
static const char *read_function(lua_State *L, void *ud, size_t *size) {
  function_reader *reader = (function_reader *)ud;
  const char *piece;
  luaL_checkstack(L, 2, "too many nested functions");
  lua_pushvalue(L, 1); /* get function */
  lua_call(L, 0, 1);   /* call it */
  if (lua_isnil(L, -1)) {
    *size = 0;
    return NULL;
  }
  if (!lua_isstring(L, -1)) luaL_error(L, "reader function must return a string");
  lua_replace(L, 3); /* save string in a reserved stack slot */
  piece = lua_tolstring(L, 3, size);
  if (reader->first && reader->confined && *size > 0 && piece[0] == BYTECODE_MARK) {
    reader->refused = 1;
    *size = 0;
    return NULL;
  }
  reader->first = 0;
  return piece;
}

static int loader_load(lua_State *L) {
  function_reader reader;
  int status;
  const char *cname = luaL_optstring(L, 2, "=(load)");
  luaL_checktype(L, 1, LUA_TFUNCTION);
  lua_settop(L, 3); /* function, eventual name, plus one reserved slot */
  reader.confined = vfs_confined();
  reader.first = 1;
  reader.refused = 0;
  status = lua_load(L, read_function, &reader, cname);
  if (reader.refused) {
    lua_pop(L, 1); /* the empty chunk, or an error */
    return refused_chunk(L);
  }
  return load_aux(L, status);
}

static int loader_dofile(lua_State *L) {
  const char *fname = luaL_optstring(L, 1, NULL);
  int n = lua_gettop(L);
  if (libs_loadfile(L, fname) != 0) lua_error(L);
  lua_call(L, 0, LUA_MULTRET);
  return lua_gettop(L) - n;
}

/*
 * Stock print, whose writes into the process's standard output fail in a
 * sandboxed session as io.stdout:write does there: the arguments are still
 * converted (tostring and its errors, as stock), and nothing is written. Stock
 * print ignores failed writes too.
 */
static int base_print(lua_State *L) {
  int n = lua_gettop(L);
  int writes = !vfs_confined();
  int i;
  lua_getglobal(L, "tostring");
  for (i = 1; i <= n; i++) {
    const char *s;
    lua_pushvalue(L, -1); /* function to be called */
    lua_pushvalue(L, i);  /* value to print */
    lua_call(L, 1, 1);
    s = lua_tostring(L, -1); /* get result */
    if (s == NULL) return luaL_error(L, LUA_QL("tostring") " must return a string to " LUA_QL("print"));
    if (writes && i > 1) fputs("\t", stdout);
    if (writes) fputs(s, stdout);
    lua_pop(L, 1); /* pop result */
  }
  if (writes) fputs("\n", stdout);
  return 0;
}

static const luaL_Reg loaders[] = {
  {"print", base_print}, {"dofile", loader_dofile},         {"loadfile", loader_loadfile},
  {"load", loader_load}, {"loadstring", loader_loadstring}, {NULL, NULL},
};

int libs_open_loaders(lua_State *L) {
  lua_pushvalue(L, LUA_GLOBALSINDEX);
  luaL_register(L, NULL, loaders);
  return 1;
}
