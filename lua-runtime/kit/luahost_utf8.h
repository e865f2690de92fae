/*
 * A Unicode code point written as UTF-8, for initVROOTUnicode, which takes
 * UTF-16 text. The kit's luahost_extensions.c and the reference runtime's own
 * extension functions both write with it; it lives here, as static functions
 * in a header, because the kit is compiled with a user's Lua and no other
 * file of this project but the ones in this folder.
 */
#ifndef LUAHOST_UTF8_H
#define LUAHOST_UTF8_H

#include <stddef.h>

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

#endif
