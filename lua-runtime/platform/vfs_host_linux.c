/*
 * Confined files on POSIX. Names are resolved below a descriptor of the root
 * by the kernel itself where it can (Linux's openat2 with RESOLVE_BENEATH): a
 * path that would leave the root, through a symbolic link that is absolute or
 * climbs above it, fails before anything outside is looked up, so that every
 * such path gets the same EACCES whatever lies outside. Where the kernel lacks
 * openat2, names are resolved as usual and the descriptor is checked after it
 * is opened. Either way every descriptor is also checked by the real path the
 * kernel reports for it (/proc/self/fd): a link swapped in however late
 * yields a descriptor outside the root and is refused. Files are never created
 * or truncated before that check: an existing file is opened without O_CREAT
 * and O_TRUNC and truncated once verified; a missing one is created with
 * O_EXCL | O_NOFOLLOW inside a parent directory already verified. Only
 * regular files and directories are opened: a fifo, a socket or a device is
 * refused with EACCES, without waiting on it.
 */
#define _XOPEN_SOURCE 700
/* syscall(), for openat2 */
#define _DEFAULT_SOURCE
#include "vfs_host.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#if defined(__linux__)
#include <linux/openat2.h>
#include <sys/syscall.h>
#endif

int vfs_host_refuses(const char *path) {
  (void)path;
  return 0;
}

static int inside_root(const char *root, const char *real) {
  size_t length = strlen(root);
  if (length == 1 && root[0] == '/') return real[0] == '/';
  return strncmp(real, root, length) == 0 && (real[length] == '\0' || real[length] == '/');
}

/* 1 when the open descriptor's real path lies inside the root. */
static int descriptor_inside(int fd, const char *root) {
  char link[64];
  char real[PATH_MAX + 1];
  ssize_t length;
  snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  length = readlink(link, real, PATH_MAX);
  if (length <= 0 || length >= PATH_MAX) return 0;
  real[length] = '\0';
  return inside_root(root, real);
}

/* A verified descriptor, or -1 with errno set (EACCES for one outside the root). */
static int verified(int fd, const char *root) {
  if (fd < 0) return -1;
  if (descriptor_inside(fd, root)) return fd;
  close(fd);
  errno = EACCES;
  return -1;
}

#define NO_OPENAT2 (-2)

#if defined(__linux__) && defined(SYS_openat2)
/* 1 once the kernel said it has no openat2 (or a filter refuses it). */
static int kernelLacksOpenat2;

/*
 * Opens path below dirFd, never looking anything up outside it; EXDEV (the
 * path would leave) becomes EACCES. NO_OPENAT2 when the kernel lacks the call.
 * glibc 2.36 has no wrapper for it.
 */
static int open_beneath(int dirFd, const char *path, int flags) {
  struct open_how how;
  long fd;
  int tries = 0;
  if (__atomic_load_n(&kernelLacksOpenat2, __ATOMIC_RELAXED)) return NO_OPENAT2;
  memset(&how, 0, sizeof how);
  how.flags = (unsigned long long)flags;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
  /* EAGAIN: a rename elsewhere raced the lookup; a bounded number of tries. */
  do {
    fd = syscall(SYS_openat2, dirFd, path, &how, sizeof how);
  } while (fd < 0 && (errno == EINTR || errno == EAGAIN) && ++tries < 64);
  if (fd < 0 && errno == EAGAIN) errno = EACCES;
  if (fd < 0 && errno == ENOSYS) {
    __atomic_store_n(&kernelLacksOpenat2, 1, __ATOMIC_RELAXED);
    return NO_OPENAT2;
  }
  if (fd < 0 && errno == EXDEV) errno = EACCES;
  return (int)fd;
}

static int kernel_resolves_below(void) {
  return !__atomic_load_n(&kernelLacksOpenat2, __ATOMIC_RELAXED);
}
#else
static int open_beneath(int dirFd, const char *path, int flags) {
  (void)dirFd;
  (void)path;
  (void)flags;
  return NO_OPENAT2;
}

static int kernel_resolves_below(void) {
  return 0;
}
#endif

/* A name below the root's descriptor, opened and verified. */
static int open_below(int rootFd, const char *root, const char *path, int flags) {
  int fd = open_beneath(rootFd, path, flags);
  if (fd == NO_OPENAT2) fd = openat(rootFd, path, flags);
  return verified(fd, root);
}

static int open_root(const char *root) {
  return verified(open(root, O_RDONLY | O_DIRECTORY | O_CLOEXEC), root);
}

/*
 * Where the kernel resolves names as usual: 1 when a directory on the way to
 * `relative` (one of its ancestors) lies outside the root, through a link
 * that leads out. A failure behind such a directory is then reported as
 * EACCES whatever lies there, as long as the link's own target exists.
 */
static int leaves_root(int rootFd, const char *root, const char *relative) {
  char *prefix = strdup(relative);
  char *slash;
  int outside = 0;
  if (prefix == NULL) return 1;
  for (slash = strchr(prefix, '/'); slash != NULL && !outside; slash = strchr(slash + 1, '/')) {
    int fd;
    *slash = '\0';
    fd = openat(rootFd, prefix, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    *slash = '/';
    if (fd < 0) break;
    outside = !descriptor_inside(fd, root);
    close(fd);
  }
  free(prefix);
  return outside;
}

/* For a name that failed to open: EACCES when it lies behind a directory
 * outside the root, so that the failure tells nothing about the outside
 * (where the kernel resolves below the root, the failure came from inside). */
static int failure_of(int rootFd, const char *root, const char *relative, int error) {
  if (error == EACCES || kernel_resolves_below()) return error;
  return leaves_root(rootFd, root, relative) ? EACCES : error;
}

/* The relative path's parent directory, opened and verified; *leaf is set to
 * its last component ("" for the root itself). */
static int open_parent(int rootFd, const char *root, const char *relative, const char **leaf) {
  const char *slash = strrchr(relative, '/');
  char *parent;
  int fd;
  if (slash == NULL) {
    *leaf = relative;
    return open_below(rootFd, root, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  }
  *leaf = slash + 1;
  parent = strndup(relative, (size_t)(slash - relative));
  if (parent == NULL) {
    errno = ENOMEM;
    return -1;
  }
  fd = open_below(rootFd, root, parent, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  free(parent);
  if (fd < 0) errno = failure_of(rootFd, root, relative, errno);
  return fd;
}

static int access_flags(const vfs_mode *mode) {
  int flags = mode->read && mode->write ? O_RDWR : mode->write ? O_WRONLY : O_RDONLY;
  if (mode->append) flags |= O_APPEND;
  /* Non-blocking so that a fifo cannot stall the open; cleared afterwards. */
  return flags | O_NOCTTY | O_NONBLOCK | O_CLOEXEC;
}

/* A file that does not exist yet, created in its verified parent. */
static int create_file(int rootFd, const char *root, const char *relative, const vfs_mode *mode) {
  const char *leaf;
  int parent = open_parent(rootFd, root, relative, &leaf);
  int fd;
  if (parent < 0) return -1;
  if (leaf[0] == '\0') {
    close(parent);
    errno = EISDIR;
    return -1;
  }
  fd = openat(parent, leaf, access_flags(mode) | O_CREAT | O_EXCL | O_NOFOLLOW, 0666);
  /* Something appeared under that name since: a link or a racing file. */
  if (fd < 0 && (errno == EEXIST || errno == ELOOP)) errno = EACCES;
  close(parent);
  return verified(fd, root);
}

/* Under a root only regular files and directories open. */
static int refuse_special(int fd) {
  struct stat info;
  int error;
  if (fstat(fd, &info) != 0) {
    error = errno;
  } else if (S_ISREG(info.st_mode) || S_ISDIR(info.st_mode)) {
    return fd;
  } else {
    error = EACCES;
  }
  close(fd);
  errno = error;
  return -1;
}

static int open_file(int rootFd, const char *root, const char *relative, const vfs_mode *mode) {
  const char *name = relative[0] == '\0' ? "." : relative;
  int fd = open_below(rootFd, root, name, access_flags(mode));
  struct stat info;
  if (fd < 0 && errno == ENOENT && mode->create) return create_file(rootFd, root, relative, mode);
  /* A fifo without a reader, or a socket, opened for writing. */
  if (fd < 0 && errno == ENXIO) errno = EACCES;
  if (fd < 0) {
    errno = failure_of(rootFd, root, relative, errno);
    return -1;
  }
  fd = refuse_special(fd);
  if (fd < 0) return -1;
  if (mode->truncate && fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && ftruncate(fd, 0) != 0) {
    int error = errno;
    close(fd);
    errno = error;
    return -1;
  }
  return fd;
}

int vfs_host_open(const char *root, const char *relative, const char *modeText, FILE **out) {
  vfs_mode mode;
  int rootFd;
  int fd;
  int error = vfs_parse_mode(modeText, &mode);
  if (error != 0) return error;
  rootFd = open_root(root);
  if (rootFd < 0) return errno;
  fd = open_file(rootFd, root, relative, &mode);
  error = errno;
  close(rootFd);
  if (fd < 0) return error;
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  *out = fdopen(fd, modeText);
  if (*out == NULL) {
    error = errno;
    close(fd);
    return error;
  }
  return 0;
}

/* As the C library's remove: a file, or else an empty directory. */
static int remove_in(int parent, const char *leaf) {
  if (unlinkat(parent, leaf, 0) == 0) return 0;
  if (errno != EISDIR) return errno;
  return unlinkat(parent, leaf, AT_REMOVEDIR) == 0 ? 0 : errno;
}

int vfs_host_remove(const char *root, const char *relative) {
  const char *leaf;
  int rootFd = open_root(root);
  int parent;
  int error;
  if (rootFd < 0) return errno;
  parent = open_parent(rootFd, root, relative, &leaf);
  error = parent < 0 ? errno : leaf[0] == '\0' ? EACCES : remove_in(parent, leaf);
  if (parent >= 0) close(parent);
  close(rootFd);
  return error;
}

int vfs_host_rename(const char *root, const char *from, const char *to) {
  const char *fromLeaf;
  const char *toLeaf;
  int rootFd = open_root(root);
  int fromParent;
  int toParent = -1;
  int error;
  if (rootFd < 0) return errno;
  fromParent = open_parent(rootFd, root, from, &fromLeaf);
  if (fromParent >= 0) toParent = open_parent(rootFd, root, to, &toLeaf);
  if (fromParent < 0 || toParent < 0) error = errno;
  else if (fromLeaf[0] == '\0' || toLeaf[0] == '\0') error = EACCES;
  else error = renameat(fromParent, fromLeaf, toParent, toLeaf) == 0 ? 0 : errno;
  if (toParent >= 0) close(toParent);
  if (fromParent >= 0) close(fromParent);
  close(rootFd);
  return error;
}
