/*
 * The floor for the benchmark: the same chunks run against the same reference
 * runtime straight from C, as lean as a native host with no JavaScript between
 * it and Lua can run them.
 *
 *   lua_floor plain|walk|build ITERATIONS SETUP CHUNK
 *
 * runs SETUP once, then CHUNK ITERATIONS times (after a tenth as many untimed
 * runs), and prints the nanoseconds per run.
 *
 * plain: load the chunk (luaL_loadbuffer, its length known beforehand), call
 *   it for one result, read that result as a number, reset the stack.
 * walk:  the same, but instead of the number it reads every key and value of
 *   the result, tables depth first, and copies the bytes of every string (keys
 *   included) into one scratch buffer that is reused: the least that any
 *   conversion of the result must do. Nothing is allocated per string.
 *
 * build: builds a table of CHUNK numbers 1..n (lua_createtable, then
 *   lua_pushnumber and lua_rawseti for each) and sets it as a global: what a
 *   host that hands an array to Lua must do at least.
 *
 * The bridge functions are as lean: _luastdout copies its arguments' bytes
 * into the scratch buffer; _luajs pushes a constant text and a status.
 */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "lauxlib.h"
#include "lua.h"
#include "lualib.h"

#ifdef _WIN32
#include <windows.h>
static double now_ns(void) {
  LARGE_INTEGER ticks, frequency;
  QueryPerformanceCounter(&ticks);
  QueryPerformanceFrequency(&frequency);
  return (double)ticks.QuadPart * 1e9 / (double)frequency.QuadPart;
}
#else
#include <time.h>
static double now_ns(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return (double)t.tv_sec * 1e9 + (double)t.tv_nsec;
}
#endif

static char *scratch;
static size_t scratch_size;
/* Everything read ends up here, so that the compiler cannot drop the reads. */
static double sink;

static void copy_string(lua_State *L, int index) {
  size_t length = 0;
  const char *bytes = lua_tolstring(L, index, &length);
  if (length > scratch_size) {
    free(scratch);
    scratch_size = length * 2;
    scratch = malloc(scratch_size);
    if (scratch == NULL) abort();
  }
  memcpy(scratch, bytes, length);
  sink += (double)(unsigned char)scratch[length / 2];
}

static void walk(lua_State *L, int index) {
  switch (lua_type(L, index)) {
    case LUA_TSTRING:
      copy_string(L, index);
      break;
    case LUA_TNUMBER:
      sink += lua_tonumber(L, index);
      break;
    case LUA_TTABLE:
      if (index < 0) index = lua_gettop(L) + index + 1;
      lua_pushnil(L);
      while (lua_next(L, index) != 0) {
        walk(L, -2);
        walk(L, -1);
        lua_pop(L, 1);
      }
      break;
    default:
      break;
  }
}

static int record_output(lua_State *L) {
  int n = lua_gettop(L);
  for (int i = 1; i <= n; i++) copy_string(L, i);
  return 0;
}

static int constant_js(lua_State *L) {
  lua_pushstring(L, "2");
  lua_pushinteger(L, 0);
  return 2;
}

/* jsf, the function of the Lua-to-JavaScript call: its argument back. */
static int identity(lua_State *L) {
  lua_settop(L, 1);
  return 1;
}

static int build_table(lua_State *L, long items) {
  lua_createtable(L, (int)items, 0);
  for (long i = 1; i <= items; i++) {
    lua_pushnumber(L, (lua_Number)i);
    lua_rawseti(L, -2, (int)i);
  }
  lua_setglobal(L, "arr");
  return 1;
}

static int run_chunk(lua_State *L, const char *chunk, size_t length, int walk_result) {
  if (luaL_loadbuffer(L, chunk, length, chunk) != 0 || lua_pcall(L, 0, 1, 0) != 0) {
    fprintf(stderr, "lua_floor: %s\n", lua_tostring(L, -1));
    return 0;
  }
  if (walk_result) {
    walk(L, -1);
  } else {
    sink += lua_tonumber(L, -1);
  }
  lua_settop(L, 0);
  return 1;
}

int main(int argc, char **argv) {
  if (argc != 5) {
    fprintf(stderr, "usage: lua_floor plain|walk|build ITERATIONS SETUP CHUNK\n");
    return 2;
  }
  int walk_result = strcmp(argv[1], "walk") == 0;
  int build = strcmp(argv[1], "build") == 0;
  long iterations = strtol(argv[2], NULL, 10);
  const char *chunk = argv[4];
  size_t length = strlen(chunk);
  lua_State *L = luaL_newstate();
  if (L == NULL) return 1;
  luaL_openlibs(L);
  lua_pushcfunction(L, record_output);
  lua_setglobal(L, "_luastdout");
  lua_pushcfunction(L, constant_js);
  lua_setglobal(L, "_luajs");
  lua_pushcfunction(L, identity);
  lua_setglobal(L, "jsf");
  lua_settop(L, 0);
  if (!run_chunk(L, argv[3], strlen(argv[3]), 0)) return 1;
  long items = build ? strtol(chunk, NULL, 10) : 0;
  for (long i = 0; i < iterations / 10 + 1; i++) {
    if (!(build ? build_table(L, items) : run_chunk(L, chunk, length, walk_result))) return 1;
  }
  double start = now_ns();
  for (long i = 0; i < iterations; i++) {
    if (!(build ? build_table(L, items) : run_chunk(L, chunk, length, walk_result))) return 1;
  }
  double elapsed = now_ns() - start;
  printf("%.1f\n", elapsed / (double)iterations);
  fflush(stdout);
  lua_close(L);
  free(scratch);
  return sink == -1.0;
}
