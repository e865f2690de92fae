/*
 * The runtime's session: the mounted images, the virtual root, the score and
 * whether the session is confined. It lives in the library's own globals, so
 * every Lua state and every host object that uses one loaded copy of the
 * library shares it, on any thread: every function here takes the session's
 * lock, and what a caller keeps is a copy (or a counted reference), never a
 * pointer into the session. Callers that push to Lua do so after the call
 * returns, with the lock released.
 */
#ifndef LUA_RUNTIME_SESSION_H
#define LUA_RUNTIME_SESSION_H

#include <stddef.h>

#include "romfs.h"
#include "runtime_export.h"

/*
 * Mounts an opened image at a normalized absolute point; `imagePath` is what
 * the host named it (scripts see it in system.mounts()). On success the
 * session takes over the caller's reference to the image and 0 is returned;
 * non-zero when the point is already mounted or memory ran out.
 */
RUNTIME_INTERNAL int session_add_mount(const char *imagePath, const char *point, romfs_image *image);
/*
 * Unmounts the normalized point: the session gives back its reference, so
 * the image lives on while files opened from it do. 0 on success; non-zero
 * when nothing is mounted there.
 */
RUNTIME_INTERNAL int session_remove_mount(const char *point);

/*
 * The mount that holds a normalized absolute path: the longest mount point
 * that is the path or one of its ancestors. 1 and a new reference to its
 * image in *image, and in *inside the path within the image (no leading '/',
 * "" for the image's root, pointing into `path`); 0 when no mount holds it.
 */
RUNTIME_INTERNAL int session_find_mount(const char *path, romfs_image **image, const char **inside);

/*
 * Copies the mounts, oldest first, into the buffer when they fit in its
 * capacity (which must be aligned for pointers), and returns the bytes that
 * the copy takes either way. The buffer then starts with 2 * *count pointers:
 * [2 * i] the image of mount i, [2 * i + 1] its point, both inside the buffer.
 */
RUNTIME_INTERNAL size_t session_copy_mounts(void *buffer, size_t capacity, size_t *count);

/*
 * Sets the virtual root: `given` as the host wrote it (what scripts see) and
 * `resolved`, its real path, against which files are confined. 0 on success;
 * non-zero (and the previous root kept) when memory ran out.
 */
RUNTIME_INTERNAL int session_set_vroot(const char *given, const char *resolved);
/*
 * Copies the root as the host gave it into the buffer when it fits, and
 * returns the bytes that the copy takes with its terminator (0 while no root
 * is set).
 */
RUNTIME_INTERNAL size_t session_copy_vroot(char *buffer, size_t capacity);
/* A copy of the resolved root, to free(); NULL while none is set or when
 * memory ran out. */
RUNTIME_INTERNAL char *session_copy_resolved_vroot(void);

/* Confinement is sticky: once set it stays until the library is unloaded. */
RUNTIME_INTERNAL void session_confine(void);
RUNTIME_INTERNAL int session_confined(void);

RUNTIME_INTERNAL double session_score(void);
/* Adds to the score and returns the new score. */
RUNTIME_INTERNAL double session_add_score(double amount);
RUNTIME_INTERNAL void session_reset_score(void);

/* Unmounts everything and forgets the virtual root; the score and the
 * confinement stay. */
RUNTIME_INTERNAL void session_end(void);

/* Ends the session and lifts the confinement, when the library is unloaded. */
RUNTIME_INTERNAL void session_unload(void);

#endif
