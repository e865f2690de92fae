#include "vfs_path.h"

#include <stdlib.h>
#include <string.h>

#include "platform.h"

static int is_separator(char c) {
  return platform_is_separator(c);
}

int vfs_is_absolute(const char *path) {
  return is_separator(path[0]);
}

int vfs_is_dot_name(const char *name, size_t length) {
  return (length == 1 && name[0] == '.') || (length == 2 && name[0] == '.' && name[1] == '.');
}

/* Removes the last component of the folded text out[0..length). */
static size_t pop_component(const char *out, size_t length) {
  while (length > 0 && out[length - 1] != '/') length--;
  return length > 0 ? length - 1 : 0;
}

size_t vfs_fold_path(const char *text, size_t length, char *out, int (*separates)(char)) {
  size_t read = 0, written = 0;
  while (read < length) {
    size_t start, size;
    while (read < length && separates(text[read])) read++;
    start = read;
    while (read < length && !separates(text[read])) read++;
    size = read - start;
    if (size == 0) continue;
    if (vfs_is_dot_name(text + start, size)) {
      if (size == 2) written = pop_component(out, written);
      continue;
    }
    /* A separator lies between this component and the last one written, so
     * the '/' lands on text already read. */
    if (written > 0) out[written++] = '/';
    memmove(out + written, text + start, size);
    written += size;
  }
  out[written] = '\0';
  return written;
}

char *vfs_normalize(const char *path) {
  /* "/" and the folded components, which are never longer than the path. */
  size_t length = strlen(path);
  char *out = (char *)malloc(length + 2);
  if (out == NULL) return NULL;
  out[0] = '/';
  vfs_fold_path(path, length, out + 1, is_separator);
  return out;
}

static char upper(char c) {
  return c >= 'a' && c <= 'z' ? (char)(c - 'a' + 'A') : c;
}

/* 1 when text[0..size) equals the upper-case ASCII name in any case. */
static int same_name(const char *text, size_t size, const char *name) {
  size_t i;
  if (strlen(name) != size) return 0;
  for (i = 0; i < size; i++) {
    if (upper(text[i]) != name[i]) return 0;
  }
  return 1;
}

/* COM and LPT take a digit 1-9, or a superscript one, two or three in UTF-8. */
static int is_port_number(const char *text, size_t size) {
  if (size == 1) return text[0] >= '1' && text[0] <= '9';
  return size == 2 && (unsigned char)text[0] == 0xc2 &&
         ((unsigned char)text[1] == 0xb9 || (unsigned char)text[1] == 0xb2 || (unsigned char)text[1] == 0xb3);
}

/* The device names that Windows reserves in every directory. */
static int is_reserved_base(const char *text, size_t size) {
  static const char *const names[] = {"CON", "PRN", "AUX", "NUL", "CONIN$", "CONOUT$", NULL};
  size_t i;
  for (i = 0; names[i] != NULL; i++) {
    if (same_name(text, size, names[i])) return 1;
  }
  return size >= 4 && (same_name(text, 3, "COM") || same_name(text, 3, "LPT")) &&
         is_port_number(text + 3, size - 3);
}

/* A component is reserved by the part before its first dot, spaces trimmed
 * ("nul", "NUL.txt", "aux .log"). */
static int is_reserved_component(const char *text, size_t size) {
  size_t base = 0;
  while (base < size && text[base] != '.') base++;
  while (base > 0 && text[base - 1] == ' ') base--;
  return is_reserved_base(text, base);
}

static int refuses_component(const char *text, size_t size) {
  if (size == 0 || vfs_is_dot_name(text, size)) return 0;
  if (text[size - 1] == '.' || text[size - 1] == ' ') return 1;
  return is_reserved_component(text, size);
}

int vfs_windows_refuses(const char *path) {
  const char *at = path;
  if (is_separator(path[0]) && is_separator(path[1])) return 1;
  if (strchr(path, ':') != NULL) return 1;
  while (*at != '\0') {
    const char *start;
    while (is_separator(*at)) at++;
    start = at;
    while (*at != '\0' && !is_separator(*at)) at++;
    if (refuses_component(start, (size_t)(at - start))) return 1;
  }
  return 0;
}
