/*
 * Loads an add-on module without a Node.js host and exits with what its
 * node_api_module_get_api_version_v1 returns (or 255 on failure). The call
 * needs nothing of Node-API: on Linux the module's imports are bound lazily,
 * on Windows they are delay-loaded.
 */
#include <stdio.h>

#ifdef _WIN32
#include <windows.h>
#define OPEN(path) ((void *)LoadLibraryA(path))
#define SYMBOL(lib, name) ((void *)GetProcAddress((HMODULE)(lib), name))
#else
#include <dlfcn.h>
#define OPEN(path) dlopen(path, RTLD_LAZY | RTLD_LOCAL)
#define SYMBOL(lib, name) dlsym(lib, name)
#endif

typedef int (*version_function)(void);

int main(int argc, char **argv) {
  void *library;
  void *symbol;
  version_function version;
  if (argc != 2) {
    fprintf(stderr, "usage: api_version MODULE\n");
    return 255;
  }
  library = OPEN(argv[1]);
  if (library == NULL) return 255;
  symbol = SYMBOL(library, "node_api_module_get_api_version_v1");
  if (symbol == NULL) return 255;
  *(void **)&version = symbol;
  return version();
}
