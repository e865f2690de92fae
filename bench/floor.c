/*
 * The floor for the benchmark: the same chunks run against the same reference
 * runtime straight from C, with luaL_loadstring and lua_pcall, as a native
 * host with no JavaScript between it and Lua would run them.
 *
 *   lua_floor plain|walk ITERATIONS SETUP CHUNK
 *
 * runs SETUP once, then CHUNK ITERATIONS times (after a tenth as many untimed
 * runs), and prints the nanoseconds per run. "walk" also walks each result
 * the way a conversion must: every table entry visited, every string (keys
 * included) copied into a block of its own and freed.
 */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include "lauxlib.h"
#include "lua.h"
#include "lualib.h"

static size_t copied_bytes;

static void copy_string(lua_State *L, int index) {
  size_t length = 0;
  const char *bytes = lua_tolstring(L, index, &length);
  char *block = malloc(length > 0 ? length : 1);
  if (block == NULL) abort();
  memcpy(block, bytes, length);
  copied_bytes += length;
  free(block);
}

static void walk(lua_State *L, int index) {
  switch (lua_type(L, index)) {
    case LUA_TSTRING:
      copy_string(L, index);
      break;
    case LUA_TNUMBER:
      copied_bytes += (size_t)(lua_tonumber(L, index) != 0);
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

/* What a host's output function does at the least: take each argument's bytes. */
static int record_output(lua_State *L) {
  int n = lua_gettop(L);
  for (int i = 1; i <= n; i++) copy_string(L, i);
  return 0;
}

/* Stand-in for _luajs, so that the same chunk runs: a text and a status. */
static int constant_js(lua_State *L) {
  lua_pushstring(L, "2");
  lua_pushinteger(L, 0);
  return 2;
}

static int run_chunk(lua_State *L, const char *chunk, int walk_result) {
  int top = lua_gettop(L);
  if (luaL_loadstring(L, chunk) != 0 || lua_pcall(L, 0, LUA_MULTRET, 0) != 0) {
    fprintf(stderr, "lua_floor: %s\n", lua_tostring(L, -1));
    return 0;
  }
  if (walk_result && lua_gettop(L) > top) walk(L, -1);
  lua_settop(L, top);
  return 1;
}

static double now_ns(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return (double)t.tv_sec * 1e9 + (double)t.tv_nsec;
}

int main(int argc, char **argv) {
  if (argc != 5) {
    fprintf(stderr, "usage: lua_floor plain|walk ITERATIONS SETUP CHUNK\n");
    return 2;
  }
  int walk_result = strcmp(argv[1], "walk") == 0;
  long iterations = strtol(argv[2], NULL, 10);
  lua_State *L = luaL_newstate();
  if (L == NULL) return 1;
  luaL_openlibs(L);
  lua_pushcfunction(L, record_output);
  lua_setglobal(L, "_luastdout");
  lua_pushcfunction(L, constant_js);
  lua_setglobal(L, "_luajs");
  if (!run_chunk(L, argv[3], 0)) return 1;
  for (long i = 0; i < iterations / 10 + 1; i++) {
    if (!run_chunk(L, argv[4], walk_result)) return 1;
  }
  double start = now_ns();
  for (long i = 0; i < iterations; i++) {
    if (!run_chunk(L, argv[4], walk_result)) return 1;
  }
  double elapsed = now_ns() - start;
  printf("%.1f\n", elapsed / (double)iterations);
  lua_close(L);
  return copied_bytes == (size_t)-1;
}
