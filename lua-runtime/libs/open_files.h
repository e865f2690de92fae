/*
 * The files that the io library opens for scripts (files on disk, pipes and
 * files in images), tracked outside the Lua objects that stand for them:
 *  - a session holds at most OPEN_FILES_MAX of them at once, whichever state
 *    opened them: each costs the process a descriptor, or keeps an image in
 *    memory, and no memory limit counts either;
 *  - what a state's files hold is closed when the state closes, after its
 *    finalizers have run, even where a script kept a file's own finalizer
 *    from running (a __gc replaced in the files' metatable, or the metatable
 *    taken away).
 * Each record, and each copy an image file reads from, is memory of its
 * state, from the state's own allocator, so that it counts toward the
 * state's memory limit. Every function takes the session's lock itself.
 */
#ifndef LUA_RUNTIME_OPEN_FILES_H
#define LUA_RUNTIME_OPEN_FILES_H

#include <stddef.h>
#include <stdio.h>

#include "lua.h"

#include "romfs.h"
#include "runtime_export.h"

/*
 * 256: a quarter of the 1024 descriptors that a Linux process gets by default
 * and half of msvcrt's 512 streams, so that scripts can never take from the
 * host what it needs to open files of its own, while no script that closes
 * (or drops) what it reads comes near it.
 */
#define OPEN_FILES_MAX 256

typedef struct open_file open_file;

typedef enum { OPEN_FILE_HOST, OPEN_FILE_PIPE, OPEN_FILE_IMAGE } open_file_kind;

/*
 * A new record, counted toward the session's cap, that holds nothing yet: 0
 * and *out, EMFILE when the session holds OPEN_FILES_MAX files (after a full
 * collection of the state has closed what its scripts dropped), or ENOMEM.
 */
RUNTIME_INTERNAL int open_files_reserve(lua_State *L, open_file **out);

/* What the record holds from now on: a host stream (fclosed, or pclosed for a
 * pipe), or an image file's reference to its image and the copy its text
 * was read into (NULL for none; from open_files_alloc, copySize bytes). */
RUNTIME_INTERNAL void open_files_hold_host(open_file *file, open_file_kind kind, FILE *host);
RUNTIME_INTERNAL void open_files_hold_image(open_file *file, romfs_image *image, void *copy, size_t copySize);

/* Closes what the record holds and forgets it. For a host stream, 1 when
 * fclose or pclose succeeded, else 0 with errno set; otherwise 1. */
RUNTIME_INTERNAL int open_files_close(lua_State *L, open_file *file);

/* size bytes from the state's allocator (a full collection first when they are
 * refused), or NULL; open_files_free gives them back. */
RUNTIME_INTERNAL void *open_files_alloc(lua_State *L, size_t size);
RUNTIME_INTERNAL void open_files_free(lua_State *L, void *block, size_t size);

/*
 * Closes every file that the state still holds. lua_close calls it (the build
 * names it to the core as LUA_STATE_CLOSING, see patches/) once the state's
 * finalizers have run and before its memory goes.
 */
RUNTIME_INTERNAL void runtime_state_closing(lua_State *L);

#endif
