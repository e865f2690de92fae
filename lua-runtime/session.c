#include "session.h"

#include <stdlib.h>
#include <string.h>

static session_mount *mounts;
static size_t mountCount;
static size_t mountCapacity;
static char *vroot;
static double score;

static char *copy_text(const char *text) {
  size_t size = strlen(text) + 1;
  char *copy = (char *)malloc(size);
  if (copy != NULL) memcpy(copy, text, size);
  return copy;
}

static long find_mount(const char *point) {
  size_t i;
  for (i = 0; i < mountCount; i++) {
    if (strcmp(mounts[i].point, point) == 0) return (long)i;
  }
  return -1;
}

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

int session_add_mount(const char *image, const char *point) {
  char *imageCopy;
  char *pointCopy;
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
  mountCount++;
  return 0;
}

int session_remove_mount(const char *point) {
  long found = find_mount(point);
  size_t index;
  if (found < 0) return 1;
  index = (size_t)found;
  free(mounts[index].image);
  free(mounts[index].point);
  memmove(&mounts[index], &mounts[index + 1], (mountCount - index - 1) * sizeof *mounts);
  mountCount--;
  return 0;
}

size_t session_mount_count(void) {
  return mountCount;
}

const session_mount *session_mount_at(size_t index) {
  return index < mountCount ? &mounts[index] : NULL;
}

int session_set_vroot(const char *utf8Path) {
  char *copy = copy_text(utf8Path);
  if (copy == NULL) return 1;
  free(vroot);
  vroot = copy;
  return 0;
}

const char *session_vroot(void) {
  return vroot;
}

double session_score(void) {
  return score;
}

void session_add_score(double amount) {
  score += amount;
}

void session_reset_score(void) {
  score = 0;
}

void session_end(void) {
  while (mountCount > 0) session_remove_mount(mounts[mountCount - 1].point);
  free(mounts);
  mounts = NULL;
  mountCapacity = 0;
  free(vroot);
  vroot = NULL;
}
