/*
 * The runtime's session: what the extension entry points set up and what
 * scripts see through the `system` table. It lives in the library's own
 * globals, so every Lua state and every host object that uses one loaded copy
 * of the library shares it. A mount is only recorded for now; a virtual file
 * system that serves files from the mounted images would read this table.
 */
#ifndef LUA_RUNTIME_SESSION_H
#define LUA_RUNTIME_SESSION_H

#include <stddef.h>

#include "runtime_export.h"

typedef struct session_mount {
  char *image;      /* UTF-8 path of the image file */
  char *point;      /* UTF-8 mount point, as the host gave it */
} session_mount;

/* 0 on success; non-zero when the point is already mounted or memory ran out. */
RUNTIME_INTERNAL int session_add_mount(const char *image, const char *point);
/* 0 on success; non-zero when nothing is mounted at the point. */
RUNTIME_INTERNAL int session_remove_mount(const char *point);
RUNTIME_INTERNAL size_t session_mount_count(void);
/* The mounts in the order they were made; index below session_mount_count(). */
RUNTIME_INTERNAL const session_mount *session_mount_at(size_t index);

/* 0 on success (the root is copied); non-zero when memory ran out. */
RUNTIME_INTERNAL int session_set_vroot(const char *utf8Path);
/* NULL while no virtual root is set. */
RUNTIME_INTERNAL const char *session_vroot(void);

RUNTIME_INTERNAL double session_score(void);
RUNTIME_INTERNAL void session_add_score(double amount);
RUNTIME_INTERNAL void session_reset_score(void);

/* Unmounts everything and forgets the virtual root; the score stays. */
RUNTIME_INTERNAL void session_end(void);

#endif
