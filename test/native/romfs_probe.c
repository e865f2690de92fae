/*
 * Answers lookups in a romfs image with the runtime's own reader:
 *   romfs_probe IMAGE [PATH...]
 * The first line is "valid" or "invalid"; then, for a valid image, one line
 * per path: "PATH<TAB>TYPE SIZE HEX" for what was found (HEX: a file's bytes)
 * or "PATH<TAB>ENOENT", "ENOTDIR", "ELOOP" (another errno as its number).
 * Exit status: 0 valid, 1 invalid, 2 usage. The image is mapped, retained
 * and released once more than opened, so that a tool built with ASan sees a
 * reference counted wrongly. Arguments are UTF-8 on both platforms (on
 * Windows taken from the wide command line).
 */
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>

#ifdef _WIN32
#include <windows.h>
#include <shellapi.h>
#endif

#include "platform.h"
#include "romfs.h"

/* The platform part announces loading to the runtime, which is not here. */
void runtime_loaded(void) {}
void runtime_unloaded(void) {}

static const char *type_name(int type) {
  switch (type) {
    case ROMFS_DIRECTORY:
      return "directory";
    case ROMFS_FILE:
      return "file";
    case ROMFS_BLOCK_DEVICE:
      return "block-device";
    case ROMFS_CHAR_DEVICE:
      return "char-device";
    case ROMFS_SOCKET:
      return "socket";
    case ROMFS_FIFO:
      return "fifo";
    default:
      return "unexpected";
  }
}

static void print_error(int error) {
  switch (error) {
    case ENOENT:
      puts("ENOENT");
      break;
    case ENOTDIR:
      puts("ENOTDIR");
      break;
    case ELOOP:
      puts("ELOOP");
      break;
    default:
      printf("%d\n", error);
      break;
  }
}

static void print_lookup(const romfs_image *image, const char *path) {
  romfs_node node;
  size_t i;
  int error = romfs_lookup(image, path, &node);
  printf("%s\t", path);
  if (error != 0) {
    print_error(error);
    return;
  }
  printf("%s %lu ", type_name(node.type), (unsigned long)node.size);
  for (i = 0; i < node.size; i++) printf("%02x", node.data[i]);
  putchar('\n');
}

#ifdef _WIN32
static char *to_utf8(const wchar_t *wide) {
  int bytes = WideCharToMultiByte(CP_UTF8, 0, wide, -1, NULL, 0, NULL, NULL);
  char *text = bytes > 0 ? (char *)malloc((size_t)bytes) : NULL;
  if (text != NULL) WideCharToMultiByte(CP_UTF8, 0, wide, -1, text, bytes, NULL, NULL);
  return text;
}

/* The arguments in UTF-8; the process keeps them to its end. */
static char **utf8_arguments(int *argc) {
  wchar_t **wide = CommandLineToArgvW(GetCommandLineW(), argc);
  char **argv = wide != NULL ? (char **)calloc((size_t)*argc + 1, sizeof *argv) : NULL;
  int i;
  if (argv == NULL) exit(2);
  for (i = 0; i < *argc; i++) {
    if ((argv[i] = to_utf8(wide[i])) == NULL) exit(2);
  }
  LocalFree(wide);
  return argv;
}
#endif

int main(int argc, char **argv) {
  romfs_image *image;
  int i;
#ifdef _WIN32
  argv = utf8_arguments(&argc);
#endif
  if (argc < 2) return 2;
  image = romfs_open(argv[1]);
  puts(image != NULL ? "valid" : "invalid");
  if (image == NULL) return 1;
  romfs_retain(image);
  romfs_release(image);
  for (i = 2; i < argc; i++) print_lookup(image, argv[i]);
  romfs_release(image);
  return 0;
}
