/*
 * Keeps the process-wide state behind the runtime: a growable table of mounted images, the root
 * directory in two spellings, the confinement flag and a running score. Public functions take the
 * platform's session lock around each access, while the static helpers that touch the table expect
 * it to be held already. Readers get copies or, for an image, a reference of their own, so nothing
 * they hold depends on the lock afterwards. Entries are added by a mount, searched by path prefix
 * and dropped one at a time or all together at the end of the session.
 */
#include "session.h"

#include <stdlib.h>
#include <string.h>

#include "platform.h"

typedef struct session_mount {
  char *image;         /* UTF-8 path of the image file, as the host gave it */
  char *point;         /* normalized absolute mount point */
  romfs_image *opened; /* the session's reference to the image */
} session_mount;

/* Everything below is guarded by the platform's session lock. */
static session_mount *mounts;
static size_t mountCount;
static size_t mountCapacity;
/* The root as the host gave it; it and resolvedVroot are replaced together, so both are NULL or
   both are set. */
static char *vroot;
static char *resolvedVroot;
static int confined;
static double score;

static char *copy_text(const char *text) {
  size_t size = strlen(text) + 1;
  char *copy = (char *)malloc(size);
  if (copy != NULL) memcpy(copy, text, size);
  return copy;
}

/* Matches the whole point exactly, unlike the prefix search in session_find_mount. The index holds
   only until the lock is given back, as a removal shifts later entries. */
static long find_mount(const char *point) {
  size_t i;
  for (i = 0; i < mountCount; i++) {
    if (strcmp(mounts[i].point, point) == 0) return (long)i;
  }
  return -1;
}

/* Makes room for one more entry without changing mountCount; capacity runs 4, 8, 16. When realloc
   fails, the old array and its capacity stay valid. */
static int reserve_mount(void) {
  size_t capacity;
  session_mount *grown;
  if (mountCount < mountCapacity) return 0;
  capacity = mountCapacity == 0 ? 4 : 2 * mountCapacity;
  grown = (session_mount *)realloc(mounts, capacity * sizeof *grown);
  if (grown == NULL) return 1;
  mounts = grown;
  mountCapacity = capacity;
  return 0;
}

static int add_mount_locked(const char *image, const char *point, romfs_image *opened) {
  char *imageCopy;
  char *pointCopy;
  /* Refusing a duplicate point keeps points unique, so a longest match never has a tie. */
  if (find_mount(point) >= 0 || reserve_mount() != 0) return 1;
  imageCopy = copy_text(image);
  pointCopy = copy_text(point);
  if (imageCopy == NULL || pointCopy == NULL) {
    free(imageCopy);
    free(pointCopy);
    return 1;
  }
  mounts[mountCount].image = imageCopy;
  mounts[mountCount].point = pointCopy;
  mounts[mountCount].opened = opened;
  mountCount++;
  return 0;
}

/* Takes over the caller's reference to opened only when it returns 0; after 1 the caller still has
   to release it. */
int session_add_mount(const char *image, const char *point, romfs_image *opened) {
  int result;
  platform_lock_session();
  result = add_mount_locked(image, point, opened);
  platform_unlock_session();
  return result;
}

/* Returns the session's reference to the image, for the caller to release
 * once the lock is given back. */
static romfs_image *remove_mount_at(size_t index) {
  romfs_image *opened = mounts[index].opened;
  free(mounts[index].image);
  free(mounts[index].point);
  memmove(&mounts[index], &mounts[index + 1], (mountCount - index - 1) * sizeof *mounts);
  mountCount--;
  return opened;
}

int session_remove_mount(const char *point) {
  romfs_image *opened = NULL;
  long found;
  platform_lock_session();
  found = find_mount(point);
  if (found >= 0) opened = remove_mount_at((size_t)found);
  platform_unlock_session();
  if (opened != NULL) romfs_release(opened);
  return found < 0;
}

/* 1 when the point is the path or one of its ancestors. */
static int holds(const char *point, const char *path) {
  size_t length = strlen(point);
  if (length == 1) return 1; /* "/" */
  /* The byte after the prefix must end a component: "/a" holds "/a" and "/a/b" but not "/ab". */
  return strncmp(path, point, length) == 0 && (path[length] == '\0' || path[length] == '/');
}

/* Picks the deepest mount: with points "/a" and "/a/b", the path "/a/b/c" gives best 4 and inside
   "c". The caller must release the image, and inside points into path, so it lives no longer than
   path does. */
int session_find_mount(const char *path, romfs_image **image, const char **inside) {
  size_t best = 0;
  long found = -1;
  size_t i;
  platform_lock_session();
  for (i = 0; i < mountCount; i++) {
    size_t length = strlen(mounts[i].point);
    if (length > best && holds(mounts[i].point, path)) {
      best = length;
      found = (long)i;
    }
  }
  if (found >= 0) {
    *image = mounts[found].opened;
    /* Retained under the lock, or an unmount on another thread could free the image first. */
    romfs_retain(*image);
  }
  platform_unlock_session();
  if (found < 0) return 0;
  *inside = path + best;
  if (**inside == '/') (*inside)++;
  return 1;
}

/* The pointers first, then the texts. */
static size_t copy_mounts_locked(void *buffer, size_t capacity) {
  /* One mount of "a.img" at "/m" needs 25 bytes with 8-byte pointers: 16 for the pair, 6 and 3 for
     the texts. */
  size_t needed = 2 * mountCount * sizeof(char *);
  size_t i;
  char **pairs = (char **)buffer;
  char *text;
  for (i = 0; i < mountCount; i++) {
    needed += strlen(mounts[i].image) + strlen(mounts[i].point) + 2;
  }
  /* Too small a buffer is left untouched, and the returned size tells the caller what to allocate. */
  if (needed > capacity) return needed;
  text = (char *)(pairs + 2 * mountCount);
  for (i = 0; i < 2 * mountCount; i++) {
    const char *from = i % 2 == 0 ? mounts[i / 2].image : mounts[i / 2].point;
    size_t size = strlen(from) + 1;
    pairs[i] = text;
    memcpy(text, from, size);
    text += size;
  }
  return needed;
}

size_t session_copy_mounts(void *buffer, size_t capacity, size_t *count) {
  size_t needed;
  platform_lock_session();
  needed = copy_mounts_locked(buffer, capacity);
  *count = mountCount;
  platform_unlock_session();
  return needed;
}

int session_set_vroot(const char *given, const char *resolved) {
  /* Both copies are made before the old root is freed, so running out of memory keeps the previous
     root. */
  char *givenCopy = copy_text(given);
  char *resolvedCopy = copy_text(resolved);
  if (givenCopy == NULL || resolvedCopy == NULL) {
    free(givenCopy);
    free(resolvedCopy);
    return 1;
  }
  platform_lock_session();
  free(vroot);
  free(resolvedVroot);
  vroot = givenCopy;
  resolvedVroot = resolvedCopy;
  platform_unlock_session();
  return 0;
}

/* Returns 0 without a root, else the size with its terminator; a result above capacity means
   nothing was copied. */
size_t session_copy_vroot(char *buffer, size_t capacity) {
  size_t needed = 0;
  platform_lock_session();
  if (vroot != NULL) {
    needed = strlen(vroot) + 1;
    if (needed <= capacity) memcpy(buffer, vroot, needed);
  }
  platform_unlock_session();
  return needed;
}

char *session_copy_resolved_vroot(void) {
  char *copy;
  platform_lock_session();
  copy = resolvedVroot == NULL ? NULL : copy_text(resolvedVroot);
  platform_unlock_session();
  return copy;
}

void session_confine(void) {
  platform_lock_session();
  confined = 1;
  platform_unlock_session();
}

int session_confined(void) {
  int result;
  platform_lock_session();
  result = confined;
  platform_unlock_session();
  return result;
}

double session_score(void) {
  double result;
  platform_lock_session();
  result = score;
  platform_unlock_session();
  return result;
}

double session_add_score(double amount) {
  double result;
  platform_lock_session();
  score += amount;
  result = score;
  platform_unlock_session();
  return result;
}

void session_reset_score(void) {
  platform_lock_session();
  score = 0;
  platform_unlock_session();
}

/* Detaches the table under the lock and frees it afterwards. The confined flag stays set, so
   ending a session does not open it. */
void session_end(void) {
  session_mount *ended;
  size_t endedCount;
  size_t i;
  platform_lock_session();
  ended = mounts;
  endedCount = mountCount;
  mounts = NULL;
  mountCount = 0;
  mountCapacity = 0;
  free(vroot);
  free(resolvedVroot);
  vroot = NULL;
  resolvedVroot = NULL;
  platform_unlock_session();
  for (i = 0; i < endedCount; i++) {
    free(ended[i].image);
    free(ended[i].point);
    romfs_release(ended[i].opened);
  }
  free(ended);
}

void session_unload(void) {
  session_end();
  platform_lock_session();
  confined = 0;
  platform_unlock_session();
}
