/*
 * What the runtime needs of the operating system, one file per platform
 * (platform_posix.c, platform_win32.c). Paths are zero-terminated UTF-8.
 */
#ifndef LUA_RUNTIME_PLATFORM_H
#define LUA_RUNTIME_PLATFORM_H

#include <stddef.h>

#include "runtime_export.h"

/*
 * A regular file opened for reading, and its size when opened in *size; NULL
 * when it cannot be opened or is not a regular file (opening never waits: a
 * fifo put where a file was expected is refused, not waited on). platform_read_at reads up to `size` bytes from
 * `offset` and returns how many it read, fewer only at the end of the file,
 * or -1 on an error.
 */
typedef struct platform_file platform_file;
RUNTIME_INTERNAL platform_file *platform_open_regular(const char *utf8Path, unsigned long long *size);
RUNTIME_INTERNAL long long platform_read_at(platform_file *file, unsigned long long offset, void *buffer,
                                            size_t size);
RUNTIME_INTERNAL void platform_close_file(platform_file *file);

/* The session's lock: one process-wide mutex, usable from the moment the
 * library is loaded, on any thread. Not recursive. */
RUNTIME_INTERNAL void platform_lock_session(void);
RUNTIME_INTERNAL void platform_unlock_session(void);

/* 1 for a character that separates path components ('/', and on Windows '\'). */
RUNTIME_INTERNAL int platform_is_separator(char c);

/*
 * The real path of an existing directory, in the platform's own form (every
 * link followed), to confine files to; malloc'd, or NULL when the path names
 * no directory.
 */
RUNTIME_INTERNAL char *platform_resolve_directory(const char *utf8Path);

/* Called by the platform part when the library is loaded and unloaded. */
RUNTIME_INTERNAL void runtime_loaded(void);
RUNTIME_INTERNAL void runtime_unloaded(void);

#endif
