/*
 * The romfs reader. Opening an image walks its headers once, checks every one
 * of them and builds an index: one node per header and, per directory, its
 * entries sorted by name. After that the index is the only source of offsets
 * and sizes; the image's bytes are read for names, link targets and file data
 * within bounds the index fixed. An image mounted from a file is read into
 * memory of its own first and validated from that copy, so nothing that
 * happens to the file later reaches the index or what files read.
 */
#include "romfs.h"

#include <errno.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "platform.h"
#include "vfs_path.h"

#define HEADER_SIZE 16u
#define SUPERBLOCK_CHECKED 512u
#define MAX_DEPTH 64
#define MAX_SYMLINK_HOPS 8
/* Longer names and link targets than any file system that genromfs reads can
 * hold; the limits keep the work per header constant. */
#define MAX_NAME 255u
#define MAX_LINK_TARGET 4096u
#define NO_NODE UINT32_MAX
#define ROOT 0u

/* The fuzzing build takes any checksum, so that mutated inputs get past them
 * to the checks of structure behind. The sums are still read. */
#ifdef FUZZING_BUILD_MODE_UNSAFE_FOR_PRODUCTION
#define CHECKSUM_MATCHES(sum) ((void)(sum), 1)
#else
#define CHECKSUM_MATCHES(sum) ((sum) == 0)
#endif

typedef struct node {
  uint32_t offset; /* of the header; 0 for the root, which has none */
  uint32_t size;
  uint32_t spec;        /* the header's spec.info */
  uint32_t parent;      /* the directory whose chain holds the header */
  uint32_t target;      /* what the entry stands for: itself, or a link's target */
  uint32_t first_child; /* a directory's entries in the children array */
  uint32_t child_count;
  uint16_t name_length;
  uint8_t type;
  uint8_t depth; /* of a directory below the root */
} node;

typedef struct child {
  const unsigned char *name;
  uint32_t name_length;
  uint32_t node;
} child;

struct romfs_image {
  int references;
  const unsigned char *data;
  size_t size;
  unsigned char *copy; /* the image's own copy of a file's bytes, or NULL */
  node *nodes;
  child *children;
};

/* --- reading the image ---------------------------------------------------- */

static uint32_t be32(const unsigned char *p) {
  return (uint32_t)p[0] << 24 | (uint32_t)p[1] << 16 | (uint32_t)p[2] << 8 | (uint32_t)p[3];
}

static uint32_t sum_of_words(const unsigned char *p, size_t length) {
  uint32_t sum = 0;
  size_t i;
  for (i = 0; i + 4 <= length; i += 4) sum += be32(p + i);
  return sum;
}

static uint32_t padded(uint32_t length) {
  return (length + 15u) & ~15u;
}

/* Where a file's or a link's data begins: after the header and the padded name. */
static uint64_t data_offset(const node *n) {
  return (uint64_t)n->offset + HEADER_SIZE + padded((uint32_t)n->name_length + 1u);
}

/* --- building the index ---------------------------------------------------- */

typedef struct slot {
  uint32_t offset; /* 0: free (no header lies at offset 0) */
  uint32_t node;
} slot;

typedef struct builder {
  const unsigned char *data;
  uint32_t size;
  uint32_t first_header;
  node *nodes;
  size_t node_count, node_capacity;
  child *children;
  size_t child_count, child_capacity;
  slot *slots; /* header offset to node, to refuse a header met twice */
  size_t slot_count;
} builder;

/* The array with its capacity doubled, or NULL (the array left as it was). */
static void *grow(void *array, size_t *capacity, size_t element) {
  size_t wanted = *capacity == 0 ? 64 : *capacity * 2;
  void *larger;
  if (wanted > ((size_t)-1) / element) return NULL;
  larger = realloc(array, wanted * element);
  if (larger != NULL) *capacity = wanted;
  return larger;
}

static size_t slot_of(const builder *b, uint32_t offset) {
  size_t mask = b->slot_count - 1;
  size_t i = (size_t)((offset >> 4) * 2654435761u) & mask;
  while (b->slots[i].offset != 0 && b->slots[i].offset != offset) i = (i + 1) & mask;
  return i;
}

static int rehash(builder *b) {
  size_t old_count = b->slot_count, i;
  slot *old = b->slots;
  size_t count = old_count == 0 ? 256 : old_count * 2;
  if (count > ((size_t)-1) / sizeof(slot)) return 0;
  b->slots = (slot *)calloc(count, sizeof(slot));
  if (b->slots == NULL) {
    b->slots = old;
    return 0;
  }
  b->slot_count = count;
  for (i = 0; i < old_count; i++) {
    if (old[i].offset != 0) b->slots[slot_of(b, old[i].offset)] = old[i];
  }
  free(old);
  return 1;
}

/* Records that a header was reached; 0 when it was reached before. */
static int mark_reached(builder *b, uint32_t offset, uint32_t index) {
  size_t i;
  if ((b->node_count + 1) * 2 > b->slot_count && !rehash(b)) return 0;
  i = slot_of(b, offset);
  if (b->slots[i].offset == offset) return 0;
  b->slots[i].offset = offset;
  b->slots[i].node = index;
  return 1;
}

static uint32_t node_at(const builder *b, uint32_t offset) {
  size_t i;
  if (offset == 0 || b->slot_count == 0) return NO_NODE;
  i = slot_of(b, offset);
  return b->slots[i].offset == offset ? b->slots[i].node : NO_NODE;
}

static node *new_node(builder *b) {
  node *n;
  if (b->node_count == b->node_capacity) {
    node *larger = (node *)grow(b->nodes, &b->node_capacity, sizeof(node));
    if (larger == NULL) return NULL;
    b->nodes = larger;
  }
  n = &b->nodes[b->node_count++];
  memset(n, 0, sizeof *n);
  n->first_child = NO_NODE;
  return n;
}

static int add_child(builder *b, const node *n, uint32_t index) {
  child *c;
  if (b->child_count == b->child_capacity) {
    child *larger = (child *)grow(b->children, &b->child_capacity, sizeof(child));
    if (larger == NULL) return 0;
    b->children = larger;
  }
  c = &b->children[b->child_count++];
  c->name = b->data + n->offset + HEADER_SIZE;
  c->name_length = n->name_length;
  c->node = index;
  return 1;
}

/* The length of the name at offset, which must end inside the image and
 * within MAX_NAME bytes; 0 when it does not. */
static int name_length_at(const builder *b, uint32_t offset, uint32_t *length) {
  uint32_t available = b->size - offset;
  const unsigned char *end;
  if (available > MAX_NAME + 1u) available = MAX_NAME + 1u;
  end = (const unsigned char *)memchr(b->data + offset, 0, available);
  if (end == NULL) return 0;
  *length = (uint32_t)(end - (b->data + offset));
  return 1;
}

/* Data of files and links lies after the padded name, inside the image. */
static int data_fits(const builder *b, const node *n) {
  if (n->type == ROMFS_SYMLINK && n->size > MAX_LINK_TARGET) return 0;
  if (n->type != ROMFS_FILE && n->type != ROMFS_SYMLINK) return 1;
  return data_offset(n) + n->size <= b->size;
}

/*
 * Checks the header at offset, a member of the chain of directory `parent`,
 * and adds its node. *next is the chain's next header offset (0 at the end).
 */
static int read_header(builder *b, uint32_t offset, uint32_t parent, uint32_t *next) {
  const unsigned char *h = b->data + offset;
  uint32_t index = (uint32_t)b->node_count, name_length;
  node *n;
  if (offset % HEADER_SIZE != 0 || offset < b->first_header || offset > b->size - HEADER_SIZE) return 0;
  if (!name_length_at(b, offset + HEADER_SIZE, &name_length)) return 0;
  if ((uint64_t)offset + HEADER_SIZE + padded(name_length + 1u) > b->size) return 0;
  if (!CHECKSUM_MATCHES(sum_of_words(h, HEADER_SIZE + padded(name_length + 1u)))) return 0;
  if (!mark_reached(b, offset, index) || (n = new_node(b)) == NULL) return 0;
  n->offset = offset;
  n->type = (uint8_t)(be32(h) & 7u);
  n->spec = be32(h + 4);
  n->size = be32(h + 8);
  n->parent = parent;
  n->target = index;
  n->name_length = (uint16_t)name_length;
  *next = be32(h) & ~15u;
  return data_fits(b, n);
}

/* A directory entry other than "." and "..": the ones that are walked into
 * and that lookups find. */
static int is_named(const builder *b, const node *n) {
  return !vfs_is_dot_name((const char *)b->data + n->offset + HEADER_SIZE, n->name_length);
}

static uint32_t chain_head(const builder *b, uint32_t directory) {
  return directory == ROOT ? b->first_header : b->nodes[directory].spec;
}

static int by_name(const void *left, const void *right) {
  const child *a = (const child *)left, *b = (const child *)right;
  uint32_t shorter = a->name_length < b->name_length ? a->name_length : b->name_length;
  int order = memcmp(a->name, b->name, shorter);
  if (order != 0) return order;
  if (a->name_length != b->name_length) return a->name_length < b->name_length ? -1 : 1;
  /* The first of equal names in the chain wins, whatever qsort does. */
  return a->node < b->node ? -1 : a->node > b->node;
}

/* Reads the chain of entries of one directory and indexes its named ones. */
static int walk_directory(builder *b, uint32_t directory) {
  uint32_t offset = chain_head(b, directory), next, depth;
  size_t first = b->child_count;
  while (offset != 0) {
    uint32_t index = (uint32_t)b->node_count;
    if (!read_header(b, offset, directory, &next)) return 0;
    if (is_named(b, &b->nodes[index])) {
      if (!add_child(b, &b->nodes[index], index)) return 0;
      if (b->nodes[index].type == ROMFS_DIRECTORY) {
        depth = directory == ROOT ? 1u : b->nodes[directory].depth + 1u;
        if (depth > MAX_DEPTH || b->nodes[index].spec % HEADER_SIZE != 0) return 0;
        b->nodes[index].depth = (uint8_t)depth;
      }
    }
    offset = next;
  }
  b->nodes[directory].first_child = (uint32_t)first;
  b->nodes[directory].child_count = (uint32_t)(b->child_count - first);
  if (b->child_count - first > 1) qsort(b->children + first, b->child_count - first, sizeof(child), by_name);
  return 1;
}

/* Breadth first over the nodes as they are added: no recursion, and each
 * directory's entries end up next to each other. */
static int walk_tree(builder *b) {
  size_t i;
  node *root = new_node(b);
  if (root == NULL) return 0;
  root->type = ROMFS_DIRECTORY;
  root->target = ROOT;
  for (i = 0; i < b->node_count; i++) {
    const node *n = &b->nodes[i];
    if (n->type == ROMFS_DIRECTORY && (i == ROOT || is_named(b, n)) && !walk_directory(b, (uint32_t)i))
      return 0;
  }
  return 1;
}

/*
 * The entries that stand for another: hard links for their target, and the
 * "." and ".." that genromfs writes as directories (the root's ".") for the
 * directory whose chain their spec.info begins. Entries of the second kind
 * go first, as hard links may point at them.
 */
static int resolve_dot_directory(builder *b, node *n) {
  uint32_t head = node_at(b, n->spec);
  uint32_t directory;
  if (head == NO_NODE) return 0;
  directory = b->nodes[head].parent;
  if (chain_head(b, directory) != n->spec) return 0;
  n->target = directory;
  return 1;
}

static int resolve_hard_link(builder *b, node *n) {
  uint32_t target = n->spec % HEADER_SIZE == 0 ? node_at(b, n->spec) : NO_NODE;
  if (target == NO_NODE || b->nodes[target].type == ROMFS_HARDLINK) return 0;
  n->target = b->nodes[target].target;
  return 1;
}

static int resolve_links(builder *b) {
  size_t i;
  for (i = 1; i < b->node_count; i++) {
    node *n = &b->nodes[i];
    if (n->type == ROMFS_DIRECTORY && !is_named(b, n) && !resolve_dot_directory(b, n)) return 0;
  }
  for (i = 1; i < b->node_count; i++) {
    node *n = &b->nodes[i];
    if (n->type == ROMFS_HARDLINK && !resolve_hard_link(b, n)) return 0;
  }
  return 1;
}

/* The magic, the size, the checksum and the volume name; sets first_header. */
static int read_superblock(builder *b, size_t file_size) {
  const unsigned char *end;
  uint32_t size, name_end;
  if (file_size < 32 || memcmp(b->data, "-rom1fs-", 8) != 0) return 0;
  size = be32(b->data + 8);
  if (size < 32 || size > file_size) return 0;
  if (!CHECKSUM_MATCHES(sum_of_words(b->data, size < SUPERBLOCK_CHECKED ? size : SUPERBLOCK_CHECKED)))
    return 0;
  end = (const unsigned char *)memchr(b->data + 16, 0, size - 16);
  if (end == NULL) return 0;
  name_end = (uint32_t)(end - b->data) + 1u;
  b->size = size;
  b->first_header = padded(name_end);
  return b->first_header <= size - HEADER_SIZE;
}

static void free_builder(builder *b) {
  free(b->nodes);
  free(b->children);
  free(b->slots);
}

static void *fit(void *array, size_t count, size_t element) {
  void *smaller = count == 0 ? NULL : realloc(array, count * element);
  return smaller != NULL ? smaller : array;
}

static romfs_image *build(const unsigned char *data, size_t size) {
  builder b;
  romfs_image *image;
  memset(&b, 0, sizeof b);
  b.data = data;
  if (data == NULL || !read_superblock(&b, size) || !walk_tree(&b) || !resolve_links(&b) ||
      (image = (romfs_image *)calloc(1, sizeof *image)) == NULL) {
    free_builder(&b);
    return NULL;
  }
  free(b.slots);
  image->references = 1;
  image->data = data;
  image->size = b.size;
  image->nodes = (node *)fit(b.nodes, b.node_count, sizeof(node));
  image->children = (child *)fit(b.children, b.child_count, sizeof(child));
  return image;
}

romfs_image *romfs_open_memory(const unsigned char *data, size_t size) {
  return build(data, size);
}

/*
 * The bytes that the superblock at the start of the file says the image has,
 * read into memory of the image's own: whatever then happens to the file
 * (truncated, rewritten, deleted), what the mount serves stays as it was
 * validated. A file that shrank while it was read is refused by the checks of
 * the copy, which holds only what could be read.
 */
static unsigned char *copy_image(platform_file *file, unsigned long long fileSize, size_t *size) {
  unsigned char head[12];
  unsigned char *copy;
  long long got = platform_read_at(file, 0, head, sizeof head);
  uint32_t stated;
  if (got != (long long)sizeof head || memcmp(head, "-rom1fs-", 8) != 0) return NULL;
  stated = be32(head + 8);
  /* Stated sizes past the file are refused before anything is allocated. */
  if (stated < 32 || stated > fileSize) return NULL;
  copy = (unsigned char *)malloc(stated);
  if (copy == NULL) return NULL;
  got = platform_read_at(file, 0, copy, stated);
  if (got < 0) {
    free(copy);
    return NULL;
  }
  *size = (size_t)got;
  return copy;
}

romfs_image *romfs_open(const char *utf8Path) {
  unsigned long long fileSize = 0;
  platform_file *file = platform_open_regular(utf8Path, &fileSize);
  unsigned char *copy;
  size_t size = 0;
  romfs_image *image;
  if (file == NULL) return NULL;
  copy = copy_image(file, fileSize, &size);
  platform_close_file(file);
  image = copy == NULL ? NULL : build(copy, size);
  if (image == NULL) {
    free(copy);
    return NULL;
  }
  image->copy = copy;
  return image;
}

void romfs_retain(romfs_image *image) {
  if (image != NULL) __atomic_fetch_add(&image->references, 1, __ATOMIC_RELAXED);
}

void romfs_release(romfs_image *image) {
  if (image == NULL || __atomic_sub_fetch(&image->references, 1, __ATOMIC_ACQ_REL) != 0) return;
  free(image->copy);
  free(image->nodes);
  free(image->children);
  free(image);
}

/* --- lookup ------------------------------------------------------------------ */

/* Only '/' separates the components of a path inside an image, on every
 * platform: a '\\' is a byte of a name, as on Linux, where images are made. */
static int is_image_separator(char c) {
  return c == '/';
}

/* Normalizes a path of the given length in place, never climbing above the
 * image's root; the result has no leading or trailing '/'. */
static void normalize(char *path, size_t length) {
  vfs_fold_path(path, length, path, is_image_separator);
}

static uint32_t find_child(const romfs_image *image, uint32_t directory, const char *name, size_t length) {
  const node *d = &image->nodes[directory];
  child key;
  size_t low = 0, high = d->child_count;
  key.name = (const unsigned char *)name;
  key.name_length = (uint32_t)length;
  key.node = 0;
  if (length > MAX_NAME) return NO_NODE;
  while (low < high) {
    size_t middle = low + (high - low) / 2;
    if (by_name(&image->children[d->first_child + middle], &key) < 0) low = middle + 1;
    else high = middle;
  }
  if (low == d->child_count) return NO_NODE;
  {
    const child *found = &image->children[d->first_child + low];
    if (found->name_length != length || memcmp(found->name, name, length) != 0) return NO_NODE;
    return found->node;
  }
}

/*
 * The path after a symbolic link: its target, taken from the image's root when
 * it is absolute and from the link's directory (the `directory` bytes of the
 * path) when not, then the rest of the path. NULL when out of memory; *error
 * is ENOENT for an empty target.
 */
static char *follow(const romfs_image *image, const node *link, const char *path, size_t directory,
                    const char *rest, int *error) {
  const char *target = (const char *)image->data + (size_t)data_offset(link);
  const char *end = (const char *)memchr(target, 0, link->size);
  size_t target_length = end != NULL ? (size_t)(end - target) : link->size;
  size_t rest_length = strlen(rest), at = 0;
  char *joined;
  if (target_length == 0) {
    *error = ENOENT;
    return NULL;
  }
  if (target[0] == '/') directory = 0;
  joined = (char *)malloc(directory + target_length + rest_length + 3);
  if (joined == NULL) {
    *error = ENOMEM;
    return NULL;
  }
  memcpy(joined, path, directory);
  at = directory;
  joined[at++] = '/';
  memcpy(joined + at, target, target_length);
  at += target_length;
  joined[at++] = '/';
  memcpy(joined + at, rest, rest_length);
  at += rest_length;
  normalize(joined, at);
  return joined;
}

static void describe(const romfs_image *image, const node *n, romfs_node *out) {
  out->type = n->type;
  out->data = NULL;
  out->size = 0;
  if (n->type == ROMFS_FILE) {
    out->data = image->data + (size_t)data_offset(n);
    out->size = n->size;
  }
}

/* Resolves path (normalized, owned) from the root. The result is 0 and the
 * node, an errno value, or -1 with *path replaced after a symbolic link. */
static int resolve(const romfs_image *image, char **path, int *hops, uint32_t *found) {
  uint32_t current = ROOT;
  const char *p = *path;
  while (*p != '\0') {
    const char *end = strchr(p, '/');
    size_t length = end != NULL ? (size_t)(end - p) : strlen(p);
    uint32_t entry;
    const node *n;
    if (image->nodes[current].type != ROMFS_DIRECTORY) return ENOTDIR;
    entry = find_child(image, current, p, length);
    if (entry == NO_NODE) return ENOENT;
    n = &image->nodes[image->nodes[entry].target];
    if (n->type == ROMFS_SYMLINK) {
      int error = 0;
      char *next;
      if (++*hops > MAX_SYMLINK_HOPS) return ELOOP;
      next = follow(image, n, *path, (size_t)(p - *path), p + length, &error);
      if (next == NULL) return error;
      free(*path);
      *path = next;
      return -1;
    }
    current = n->target;
    p += length;
    if (*p == '/') p++;
  }
  *found = current;
  return 0;
}

/* The node that path names, following links; 0 or an errno value. */
static int find_node(const romfs_image *image, const char *path, uint32_t *found) {
  size_t length = strlen(path);
  char *working = (char *)malloc(length + 1);
  int hops = 0, result;
  if (working == NULL) return ENOMEM;
  memcpy(working, path, length + 1);
  normalize(working, length);
  do {
    result = resolve(image, &working, &hops, found);
  } while (result == -1);
  free(working);
  return result;
}

int romfs_lookup(const romfs_image *image, const char *path, romfs_node *out) {
  uint32_t found = ROOT;
  int result = find_node(image, path, &found);
  if (result == 0) describe(image, &image->nodes[found], out);
  return result;
}

#ifdef FUZZING_BUILD_MODE_UNSAFE_FOR_PRODUCTION
int romfs_list(const romfs_image *image, const char *path, romfs_entry_callback each, void *context) {
  uint32_t found = ROOT, i;
  const node *directory;
  int result = find_node(image, path, &found);
  if (result != 0) return result;
  directory = &image->nodes[found];
  if (directory->type != ROMFS_DIRECTORY) return ENOTDIR;
  for (i = 0; i < directory->child_count; i++) {
    const child *c = &image->children[directory->first_child + i];
    each(context, (const char *)c->name, c->name_length);
  }
  return 0;
}
#endif
