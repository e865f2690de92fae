#define _WIN32_WINNT 0x0601
#include "win32_text.h"

#include <stdlib.h>

wchar_t *to_utf16(const char *utf8) {
  int units = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, utf8, -1, NULL, 0);
  wchar_t *wide;
  if (units <= 0) return NULL;
  wide = (wchar_t *)malloc((size_t)units * sizeof *wide);
  if (wide == NULL) return NULL;
  if (MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, utf8, -1, wide, units) != units) {
    free(wide);
    return NULL;
  }
  return wide;
}

char *to_utf8(const wchar_t *wide) {
  int bytes = WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, wide, -1, NULL, 0, NULL, NULL);
  char *utf8;
  if (bytes <= 0) return NULL;
  utf8 = (char *)malloc((size_t)bytes);
  if (utf8 == NULL) return NULL;
  if (WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, wide, -1, utf8, bytes, NULL, NULL) != bytes) {
    free(utf8);
    return NULL;
  }
  return utf8;
}

wchar_t *final_path(HANDLE handle) {
  DWORD units = GetFinalPathNameByHandleW(handle, NULL, 0, FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
  DWORD got;
  wchar_t *path;
  if (units == 0) return NULL;
  path = (wchar_t *)malloc(((size_t)units + 1) * sizeof *path);
  if (path == NULL) return NULL;
  got = GetFinalPathNameByHandleW(handle, path, units + 1, FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
  if (got == 0 || got > units) {
    free(path);
    return NULL;
  }
  return path;
}

char *final_path_utf8(HANDLE handle) {
  wchar_t *wide = final_path(handle);
  char *utf8;
  if (wide == NULL) return NULL;
  utf8 = to_utf8(wide);
  free(wide);
  return utf8;
}

int handle_is_directory(HANDLE handle) {
  BY_HANDLE_FILE_INFORMATION info;
  return GetFileInformationByHandle(handle, &info) && (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}
