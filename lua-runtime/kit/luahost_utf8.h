/*
 * UTF-16 text copied as UTF-8, for initVROOTUnicode. The kit's
 * luahost_extensions.c and the reference runtime's own extension functions
 * both convert with it; it lives here, as static functions
 * in a header, because the kit is compiled with a user's Lua and no other
 * file of this project but the ones in this folder.
 */
#ifndef LUAHOST_UTF8_H
#define LUAHOST_UTF8_H

#include <stddef.h>
#include <stdlib.h>

/* Bytes that the code point (at most 0x10ffff, no surrogate) takes in UTF-8. */
static inline size_t luahost_utf8_size(unsigned long codePoint) {
  return codePoint < 0x80 ? 1 : codePoint < 0x800 ? 2 : codePoint < 0x10000 ? 3 : 4;
}

/* Writes the code point's bytes at out; returns the position after them. */
static inline char *luahost_utf8_put(char *out, unsigned long codePoint) {
  static const unsigned char lead[] = {0, 0, 0xc0, 0xe0, 0xf0};
  size_t size = luahost_utf8_size(codePoint);
  size_t i;
  for (i = size - 1; i > 0; i--) {
    out[i] = (char)(0x80 | (codePoint & 0x3f));
    codePoint >>= 6;
  }
  out[0] = (char)(lead[size] | codePoint);
  return out + size;
}

/* Reads one code point at *text and advances; 0 for an unpaired surrogate. */
static inline int luahost_utf16_next(const unsigned short **text, unsigned long *codePoint) {
  unsigned long unit = *(*text)++;
  if (unit >= 0xdc00 && unit <= 0xdfff) return 0;
  if (unit >= 0xd800 && unit <= 0xdbff) {
    unsigned long low = **text;
    if (low < 0xdc00 || low > 0xdfff) return 0;
    (*text)++;
    unit = 0x10000 + ((unit - 0xd800) << 10) + (low - 0xdc00);
  }
  *codePoint = unit;
  return 1;
}

/* A UTF-8 copy of zero-terminated UTF-16 text, to free(); NULL when the text
 * is not valid UTF-16 (an unpaired surrogate) or memory ran out. */
static inline char *luahost_utf8_from_utf16(const unsigned short *text) {
  const unsigned short *at = text;
  unsigned long codePoint;
  size_t size = 1;
  char *utf8;
  char *out;
  while (*at != 0) {
    if (!luahost_utf16_next(&at, &codePoint)) return NULL;
    size += luahost_utf8_size(codePoint);
  }
  utf8 = (char *)malloc(size);
  if (utf8 == NULL) return NULL;
  for (at = text, out = utf8; *at != 0;) {
    luahost_utf16_next(&at, &codePoint);
    out = luahost_utf8_put(out, codePoint);
  }
  *out = '\0';
  return utf8;
}

#endif
