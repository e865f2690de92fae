/* Text and handle helpers that the Windows parts of the runtime share. */
#ifndef LUA_RUNTIME_WIN32_TEXT_H
#define LUA_RUNTIME_WIN32_TEXT_H

#include <wchar.h>
#include <windows.h>

#include "runtime_export.h"

/* A UTF-16 copy for the wide file functions; NULL for text that is not UTF-8. */
RUNTIME_INTERNAL wchar_t *to_utf16(const char *utf8);
/* A UTF-8 copy; NULL when memory ran out or the text is not valid UTF-16. */
RUNTIME_INTERNAL char *to_utf8(const wchar_t *wide);

/* The final path of an open handle ("\\\\?\\C:\\..."), as UTF-16; NULL on failure. */
RUNTIME_INTERNAL wchar_t *final_path(HANDLE handle);
RUNTIME_INTERNAL char *final_path_utf8(HANDLE handle);
RUNTIME_INTERNAL int handle_is_directory(HANDLE handle);

#endif
