/*
 * The virtual file system: resolution of a script's path.
 *  - A path under a mount point names a file in that image (the longest
 *    matching point wins). Images are read-only: writing, removing and
 *    renaming there fail with EROFS. In a session that never asked for a root
 *    only absolute paths reach the mounts.
 *  - Otherwise a session that never asked for a root passes the path to the
 *    host unchanged, exactly as stock Lua opens, removes and renames files.
 *  - A confined session names files inside its root: the path is normalized
 *    (relative paths are relative to the virtual "/"), refused when the
 *    platform gives its text a meaning of its own, and opened with the
 *    platform's confined file functions (vfs_host.h). A session confined
 *    without a root (one that was refused) reaches no directory at all.
 */
#include "vfs.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>

#include "session.h"
#include "vfs_host.h"
#include "vfs_path.h"

int vfs_parse_mode(const char *mode, vfs_mode *out) {
  const char *at;
  memset(out, 0, sizeof *out);
  switch (mode[0]) {
    case 'r':
      out->read = 1;
      break;
    case 'w':
      out->write = out->create = out->truncate = 1;
      break;
    case 'a':
      out->write = out->create = out->append = 1;
      break;
    default:
      return EINVAL;
  }
  for (at = mode + 1; *at != '\0'; at++) {
    if (*at == '+') out->read = out->write = 1;
    else if (*at == 'b') out->binary = 1;
  }
  return 0;
}

static int last_error_or(int fallback) {
  return errno != 0 ? errno : fallback;
}

/* Only regular files open, and only for reading. The file holds a reference
 * of its own, so that it outlives the mount. */
static int open_in_image(romfs_image *image, const char *inside, const char *mode, vfs_file *out) {
  vfs_mode parsed;
  romfs_node node;
  int error = vfs_parse_mode(mode, &parsed);
  if (error == 0 && parsed.write) error = EROFS;
  if (error == 0) error = romfs_lookup(image, inside, &node);
  if (error == 0 && node.type != ROMFS_FILE) error = node.type == ROMFS_DIRECTORY ? EISDIR : EACCES;
  if (error != 0) return error;
  romfs_retain(image);
  out->image = image;
  out->data = node.data;
  out->size = node.size;
  return 0;
}

/*
 * Resolution copies a path a few times (normalized, joined to the root, in
 * UTF-16 on Windows) outside the Lua allocator, so the length a script may
 * give is bounded: no file system takes a longer one (Windows' longest path
 * is 32767 UTF-16 units, 3 bytes of UTF-8 at most each; Linux's 4096 bytes).
 */
#define VFS_MAX_PATH (3 * 32767)

/* Where a path as a script wrote it leads. */
typedef enum { IN_IMAGE, ON_HOST, IN_ROOT } place;

typedef struct resolution {
  place where;
  char *normalized;   /* the normalized path, for IN_IMAGE and IN_ROOT */
  romfs_image *image; /* IN_IMAGE: a reference to the image */
  const char *inside; /* IN_IMAGE: the path inside it, within `normalized` */
  char *root;         /* IN_ROOT: the resolved root */
} resolution;

static void release_resolution(resolution *r) {
  if (r->image != NULL) romfs_release(r->image);
  free(r->normalized);
  free(r->root);
  memset(r, 0, sizeof *r);
}

/*
 * Resolves a path: 0 and *r filled (release_resolution when done), or an
 * errno value. A confined session
 * refuses what the platform gives a meaning of its own before anything else,
 * and, without a root, everything outside the mounts.
 */
static int resolve(const char *path, resolution *r) {
  int confined = session_confined();
  memset(r, 0, sizeof *r);
  r->where = ON_HOST;
  if (strlen(path) > VFS_MAX_PATH) return ENAMETOOLONG;
  if (confined && vfs_host_refuses(path)) return EACCES;
  /* Without a root only absolute paths reach the mounts. */
  if (!confined && !vfs_is_absolute(path)) return 0;
  r->normalized = vfs_normalize(path);
  if (r->normalized == NULL) return ENOMEM;
  if (session_find_mount(r->normalized, &r->image, &r->inside)) {
    r->where = IN_IMAGE;
    return 0;
  }
  if (!confined) return 0;
  r->where = IN_ROOT;
  r->root = session_copy_resolved_vroot();
  if (r->root == NULL) {
    release_resolution(r);
    return EACCES;
  }
  return 0;
}

/* The normalized path without its leading "/", as vfs_host.h takes it. */
static const char *below_root(const resolution *r) {
  return r->normalized + 1;
}

int vfs_open(const char *path, const char *mode, vfs_file *out) {
  resolution r;
  int error = resolve(path, &r);
  memset(out, 0, sizeof *out);
  if (error != 0) return error;
  if (r.where == IN_IMAGE) {
    error = open_in_image(r.image, r.inside, mode, out);
  } else if (r.where == IN_ROOT) {
    error = vfs_host_open(r.root, below_root(&r), mode, &out->host);
  } else {
    errno = 0;
    out->host = fopen(path, mode);
    error = out->host != NULL ? 0 : last_error_or(ENOENT);
  }
  release_resolution(&r);
  return error;
}

void vfs_release(vfs_file *file) {
  if (file->image != NULL) romfs_release(file->image);
  file->image = NULL;
  file->data = NULL;
  file->size = 0;
}

int vfs_remove(const char *path) {
  resolution r;
  int error = resolve(path, &r);
  if (error != 0) return error;
  if (r.where == IN_IMAGE) {
    error = EROFS;
  } else if (r.where == IN_ROOT) {
    error = vfs_host_remove(r.root, below_root(&r));
  } else {
    errno = 0;
    error = remove(path) == 0 ? 0 : last_error_or(EIO);
  }
  release_resolution(&r);
  return error;
}

/* Both ends resolve on their own; renaming into, out of or inside an image
 * fails as on a read-only file system, and in a confined session both ends
 * stay in the root. */
int vfs_rename(const char *from, const char *to) {
  resolution source;
  resolution target;
  int error = resolve(from, &source);
  if (error != 0) return error;
  error = resolve(to, &target);
  if (error != 0) {
    release_resolution(&source);
    return error;
  }
  if (source.where == IN_IMAGE || target.where == IN_IMAGE) {
    error = EROFS;
  } else if (source.where != target.where) {
    error = EACCES; /* the session was confined between the two */
  } else if (source.where == IN_ROOT) {
    error = vfs_host_rename(source.root, below_root(&source), below_root(&target));
  } else {
    errno = 0;
    error = rename(from, to) == 0 ? 0 : last_error_or(EIO);
  }
  release_resolution(&source);
  release_resolution(&target);
  return error;
}

int vfs_confined(void) {
  return session_confined();
}
