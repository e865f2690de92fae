/*
 * Checks the runtime's initVROOTUnicode, which no host method calls:
 *   vroot_unicode RUNTIME DIR [--results-only]
 * DIR is an ASCII path whose subdirectory "\u00fc\U0001F600" exists. Exits 0
 * when that subdirectory becomes the virtual root (as system.vroot() reports
 * it in UTF-8) and when an unpaired surrogate, a missing directory and the
 * empty text are refused without changing it; another code names the check
 * that failed. --results-only, for a runtime without `system` (the kit's),
 * checks what initVROOTUnicode returns and not the root it keeps: the
 * subdirectory is taken only when its UTF-8 name was written right.
 */
#include <stddef.h>
#include <string.h>

#ifdef _WIN32
#include <windows.h>
#define OPEN(path) ((void *)LoadLibraryA(path))
#define SYMBOL(lib, name) ((void *)GetProcAddress((HMODULE)(lib), name))
#define SEPARATOR '\\'
#else
#include <dlfcn.h>
#define OPEN(path) dlopen(path, RTLD_NOW | RTLD_LOCAL)
#define SYMBOL(lib, name) dlsym(lib, name)
#define SEPARATOR '/'
#endif

typedef struct lua_State lua_State;

static struct {
  int (*initVROOTUnicode)(const unsigned short *path);
  lua_State *(*luaL_newstate)(void);
  void (*luaL_openlibs)(lua_State *L);
  int (*luaL_loadstring)(lua_State *L, const char *s);
  int (*lua_pcall)(lua_State *L, int nargs, int nresults, int errfunc);
  const char *(*lua_tolstring)(lua_State *L, int index, size_t *length);
  void (*lua_close)(lua_State *L);
} api;

static int bind_runtime(void *library) {
  *(void **)&api.initVROOTUnicode = SYMBOL(library, "initVROOTUnicode");
  *(void **)&api.luaL_newstate = SYMBOL(library, "luaL_newstate");
  *(void **)&api.luaL_openlibs = SYMBOL(library, "luaL_openlibs");
  *(void **)&api.luaL_loadstring = SYMBOL(library, "luaL_loadstring");
  *(void **)&api.lua_pcall = SYMBOL(library, "lua_pcall");
  *(void **)&api.lua_tolstring = SYMBOL(library, "lua_tolstring");
  *(void **)&api.lua_close = SYMBOL(library, "lua_close");
  return api.initVROOTUnicode && api.luaL_newstate && api.luaL_openlibs && api.luaL_loadstring &&
         api.lua_pcall && api.lua_tolstring && api.lua_close;
}

/* 1 when system.vroot() gives exactly the expected text. */
static int vroot_is(const char *expected) {
  lua_State *L = api.luaL_newstate();
  const char *root;
  size_t length = 0;
  int same;
  if (L == NULL) return 0;
  api.luaL_openlibs(L);
  if (api.luaL_loadstring(L, "return system.vroot()") != 0 || api.lua_pcall(L, 0, 1, 0) != 0) {
    api.lua_close(L);
    return 0;
  }
  root = api.lua_tolstring(L, -1, &length);
  same = root != NULL && length == strlen(expected) && memcmp(root, expected, length) == 0;
  api.lua_close(L);
  return same;
}

/* dir, the separator and then the given UTF-16 units (zero-terminated). */
static void wide_path(unsigned short *out, const char *dir, const unsigned short *tail) {
  while (*dir != 0) *out++ = (unsigned char)*dir++;
  *out++ = SEPARATOR;
  while (*tail != 0) *out++ = *tail++;
  *out = 0;
}

int main(int argc, char **argv) {
  static const unsigned short subdirectory[] = {0x00fc, 0xd83d, 0xde00, 0};
  static const unsigned short unpaired[] = {0x00fc, 0xd83d, 0};
  static const unsigned short missing[] = {'m', 'i', 's', 's', 'i', 'n', 'g', 0};
  static const unsigned short empty[] = {0};
  unsigned short path[1024];
  char expected[1024];
  size_t dirLength;
  void *library;
  int checkRoot = argc == 3;
  if (argc != 3 && (argc != 4 || strcmp(argv[3], "--results-only") != 0)) return 2;
  if ((dirLength = strlen(argv[2])) > 1000) return 2;
  library = OPEN(argv[1]);
  if (library == NULL || !bind_runtime(library)) return 3;

  wide_path(path, argv[2], subdirectory);
  memcpy(expected, argv[2], dirLength);
  expected[dirLength] = SEPARATOR;
  strcpy(expected + dirLength + 1, "\xc3\xbc\xf0\x9f\x98\x80");
  if (api.initVROOTUnicode(path) != 0) return 10;
  if (checkRoot && !vroot_is(expected)) return 11;

  wide_path(path, argv[2], unpaired);
  if (api.initVROOTUnicode(path) == 0) return 20;
  wide_path(path, argv[2], missing);
  if (api.initVROOTUnicode(path) == 0) return 21;
  if (api.initVROOTUnicode(empty) == 0) return 22;
  if (checkRoot && !vroot_is(expected)) return 23;
  return 0;
}
