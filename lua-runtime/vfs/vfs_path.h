/* Virtual paths: lexical normalization and the names that Windows gives meanings of its own. */
#ifndef LUA_RUNTIME_VFS_PATH_H
#define LUA_RUNTIME_VFS_PATH_H

#include "runtime_export.h"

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
