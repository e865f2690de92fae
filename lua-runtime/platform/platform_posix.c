#define _XOPEN_SOURCE 700
#include "platform.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <pthread.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

static int is_directory(const char *utf8Path) {
  struct stat info;
  return stat(utf8Path, &info) == 0 && S_ISDIR(info.st_mode);
}

struct platform_file {
  int fd;
};

platform_file *platform_open_regular(const char *utf8Path, unsigned long long *size) {
  struct stat info;
  platform_file *file;
  /* O_NONBLOCK: a fifo put where an image was expected must not hang the open. */
  int fd = open(utf8Path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return NULL;
  file = (platform_file *)malloc(sizeof *file);
  if (file == NULL || fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
    free(file);
    close(fd);
    return NULL;
  }
  file->fd = fd;
  *size = info.st_size > 0 ? (unsigned long long)info.st_size : 0;
  return file;
}

long long platform_read_at(platform_file *file, unsigned long long offset, void *buffer, size_t size) {
  size_t done = 0;
  while (done < size) {
    ssize_t got = pread(file->fd, (char *)buffer + done, size - done, (off_t)(offset + done));
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return -1;
    if (got == 0) break;
    done += (size_t)got;
  }
  return (long long)done;
}

void platform_close_file(platform_file *file) {
  if (file == NULL) return;
  close(file->fd);
  free(file);
}

static pthread_mutex_t sessionLock = PTHREAD_MUTEX_INITIALIZER;

void platform_lock_session(void) {
  pthread_mutex_lock(&sessionLock);
}

void platform_unlock_session(void) {
  pthread_mutex_unlock(&sessionLock);
}

int platform_is_separator(char c) {
  return c == '/';
}

char *platform_resolve_directory(const char *utf8Path) {
  char *resolved;
  if (utf8Path[0] == '\0' || !is_directory(utf8Path)) return NULL;
  resolved = realpath(utf8Path, NULL);
  if (resolved != NULL && !is_directory(resolved)) {
    free(resolved);
    return NULL;
  }
  return resolved;
}

__attribute__((constructor)) static void library_loaded(void) {
  runtime_loaded();
}

__attribute__((destructor)) static void library_unloaded(void) {
  runtime_unloaded();
}
