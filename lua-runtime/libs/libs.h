/*
 * What the runtime's versions of the standard libraries share: the loaders'
 * refusal of precompiled chunks, failures reported the way stock Lua reports
 * them, and loading a chunk from a file through the virtual file system (the
 * refusals by name are sandbox.h's).
 */
#ifndef LUA_RUNTIME_LIBS_H
#define LUA_RUNTIME_LIBS_H

#include <stddef.h>

#include "lua.h"

#include "runtime_export.h"

/* The message of every loader that meets a precompiled chunk in a sandbox. */
#define LIBS_BYTECODE_REFUSED "precompiled chunks are not available in a sandboxed session"

/* strerror, with texts of our own where the C libraries disagree. */
RUNTIME_INTERNAL const char *libs_strerror(int code);

/* Pushes nil, "<name>: <strerror(code)>" (or the text alone for a NULL name)
 * and code, as stock Lua does for a failed file operation; returns 3. */
RUNTIME_INTERNAL int libs_push_failure(lua_State *L, int code, const char *name);

/* How many of a file's bytes a read in text mode sees: on Windows msvcrt ends
 * the file at a Ctrl-Z; elsewhere all of them. */
RUNTIME_INTERNAL size_t libs_text_size(const unsigned char *data, size_t size);

/* luaL_loadfile through the virtual file system: the file's chunk, or an
 * error message ("cannot open <name>: ..." and so on, as stock), with the same
 * status. NULL reads the standard input (empty in a sandboxed session).
 * Refuses precompiled chunks while the session is confined. */
RUNTIME_INTERNAL int libs_loadfile(lua_State *L, const char *name);

/* Replaces load, loadstring, loadfile, dofile and print in the global table
 * (print writes nothing in a sandboxed session). */
RUNTIME_INTERNAL int libs_open_loaders(lua_State *L);

#endif
