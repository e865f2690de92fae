/*
 * Virtual paths: the one lexical folding of "." and ".." that the virtual
 * namespace and the paths inside images share, and the names that Windows
 * gives meanings of its own.
 */
#ifndef LUA_RUNTIME_VFS_PATH_H
#define LUA_RUNTIME_VFS_PATH_H

#include <stddef.h>

#include "runtime_export.h"

/* 1 for the components "." and "..", which name a directory and its parent
 * rather than an entry of it. */
RUNTIME_INTERNAL int vfs_is_dot_name(const char *name, size_t length);

/*
 * Folds the components of text[0..length), split where `separates` says:
 * empty and "." components are dropped, ".." removes the previous component
 * and never climbs above the start. Writes the rest to out joined by '/',
 * with no '/' before or after, zero-terminated, and returns its length. out
 * needs length + 1 bytes and may be text itself: what is written never
 * overtakes what is still to be read.
 */
RUNTIME_INTERNAL size_t vfs_fold_path(const char *text, size_t length, char *out, int (*separates)(char));

/*
 * The normalized absolute form of a path ("/" and components joined by "/"):
 * separators are platform_is_separator's, empty and "." components are
 * dropped, ".." removes the previous component and never climbs above "/".
 * Relative paths are taken relative to "/". malloc'd; NULL when memory ran out.
 */
RUNTIME_INTERNAL char *vfs_normalize(const char *path);

/* 1 when the path starts with a separator. */
RUNTIME_INTERNAL int vfs_is_absolute(const char *path);

/*
 * 1 for a path that must not reach the Windows file functions of a confined
 * session, whatever it normalizes to: two leading separators (UNC and device
 * paths), a ':' anywhere (drive letters, alternate data streams), a reserved
 * device name as a component (with or without an extension, any case), or a
 * component ending in a dot or a space. The check itself runs on every
 * platform; only the Windows part calls it.
 */
RUNTIME_INTERNAL int vfs_windows_refuses(const char *path);

#endif
