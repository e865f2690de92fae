/* GetFinalPathNameByHandleW and SRWLOCK: Windows 7 and later. */
#define _WIN32_WINNT 0x0601
#include "platform.h"

#include <stdlib.h>
#include <string.h>
#include <windows.h>

#include "win32_text.h"

static DWORD attributes_of(const wchar_t *path) {
  return path[0] == L'\0' ? INVALID_FILE_ATTRIBUTES : GetFileAttributesW(path);
}

/* Statically initialized, so it works before DllMain and whichever thread
 * loaded the library first. */
static SRWLOCK sessionLock = SRWLOCK_INIT;

void platform_lock_session(void) {
  AcquireSRWLockExclusive(&sessionLock);
}

void platform_unlock_session(void) {
  ReleaseSRWLockExclusive(&sessionLock);
}

int platform_is_separator(char c) {
  return c == '/' || c == '\\';
}

char *platform_resolve_directory(const char *utf8Path) {
  wchar_t *path = to_utf16(utf8Path);
  HANDLE directory = INVALID_HANDLE_VALUE;
  char *resolved = NULL;
  if (path != NULL && path[0] != L'\0') {
    directory =
      CreateFileW(path, FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, NULL,
                  OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, NULL);
  }
  free(path);
  if (directory == INVALID_HANDLE_VALUE) return NULL;
  if (handle_is_directory(directory)) resolved = final_path_utf8(directory);
  CloseHandle(directory);
  return resolved;
}

struct platform_file {
  HANDLE handle;
};

/* Others may read, write, rename or delete the file meanwhile: what is read
 * is a copy, validated as it was read. */
platform_file *platform_open_regular(const char *utf8Path, unsigned long long *size) {
  wchar_t *path = to_utf16(utf8Path);
  HANDLE handle = INVALID_HANDLE_VALUE;
  platform_file *file = NULL;
  LARGE_INTEGER length;
  if (path != NULL && attributes_of(path) != INVALID_FILE_ATTRIBUTES) {
    handle = CreateFileW(path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, NULL,
                         OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, NULL);
  }
  free(path);
  if (handle == INVALID_HANDLE_VALUE) return NULL;
  if (GetFileType(handle) == FILE_TYPE_DISK && GetFileSizeEx(handle, &length) && length.QuadPart >= 0) {
    file = (platform_file *)malloc(sizeof *file);
  }
  if (file == NULL) {
    CloseHandle(handle);
    return NULL;
  }
  file->handle = handle;
  *size = (unsigned long long)length.QuadPart;
  return file;
}

long long platform_read_at(platform_file *file, unsigned long long offset, void *buffer, size_t size) {
  size_t done = 0;
  while (done < size) {
    OVERLAPPED at;
    DWORD want = size - done > 0x40000000u ? 0x40000000u : (DWORD)(size - done);
    DWORD got = 0;
    unsigned long long position = offset + done;
    memset(&at, 0, sizeof at);
    at.Offset = (DWORD)position;
    at.OffsetHigh = (DWORD)(position >> 32);
    if (!ReadFile(file->handle, (char *)buffer + done, want, &got, &at)) {
      if (GetLastError() == ERROR_HANDLE_EOF) break;
      return -1;
    }
    if (got == 0) break;
    done += got;
  }
  return (long long)done;
}

void platform_close_file(platform_file *file) {
  if (file == NULL) return;
  CloseHandle(file->handle);
  free(file);
}

BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID reserved) {
  (void)instance;
  if (reason == DLL_PROCESS_ATTACH) runtime_loaded();
  /* At process exit (reserved set) the memory goes with the process anyway. */
  if (reason == DLL_PROCESS_DETACH && reserved == NULL) runtime_unloaded();
  return TRUE;
}
