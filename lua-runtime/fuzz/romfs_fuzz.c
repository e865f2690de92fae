/*
 * libFuzzer target for the romfs reader: any bytes are offered as an image;
 * for an accepted one, every path that listing its directories reaches is
 * looked up, with a few fixed paths, and every byte of every file found is
 * read, so that the sanitizers see any read outside the input.
 */
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include "platform.h"
#include "romfs.h"

/* The platform part, linked for romfs_open, announces loading to a runtime
 * that is not here. */
void runtime_loaded(void) {}
void runtime_unloaded(void) {}

/* Links and hard-linked directories can make the tree endless: bounds. */
#define MAX_DEPTH 12
#define MAX_VISITS 512
#define PATH_SIZE (MAX_DEPTH * 260 + 1)

typedef struct walk {
  const romfs_image *image;
  char path[PATH_SIZE];
  size_t length;
  int depth;
  int visits;
  unsigned checksum;
} walk;

static void visit(walk *w);

static void read_every_byte(walk *w, const romfs_node *node) {
  size_t i;
  for (i = 0; i < node->size; i++) w->checksum += node->data[i];
}

static void each_entry(void *context, const char *name, size_t length) {
  walk *w = (walk *)context;
  size_t saved = w->length;
  if (w->visits >= MAX_VISITS || w->length + length + 2 > PATH_SIZE) return;
  if (w->length > 0) w->path[w->length++] = '/';
  memcpy(w->path + w->length, name, length);
  w->length += length;
  w->path[w->length] = '\0';
  visit(w);
  w->length = saved;
  w->path[saved] = '\0';
}

/* Looks up w->path, reads what it names and lists it when a directory. */
static void visit(walk *w) {
  romfs_node node;
  w->visits++;
  if (romfs_lookup(w->image, w->path, &node) != 0) return;
  read_every_byte(w, &node);
  if (node.type == ROMFS_DIRECTORY && w->depth < MAX_DEPTH) {
    w->depth++;
    romfs_list(w->image, w->path, each_entry, w);
    w->depth--;
  }
}

int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static const char *const fixed[] = {"", "a", "a/b", "../a", "a/../../b", "./.", "x/y/z/w", ".."};
  static walk w;
  romfs_node node;
  size_t i;
  romfs_image *image = romfs_open_memory(data, size);
  if (image == NULL) return 0;
  memset(&w, 0, sizeof w);
  w.image = image;
  visit(&w);
  for (i = 0; i < sizeof fixed / sizeof fixed[0]; i++) {
    if (romfs_lookup(image, fixed[i], &node) == 0) read_every_byte(&w, &node);
  }
  romfs_retain(image);
  romfs_release(image);
  romfs_release(image);
  return 0;
}
