/*
 * What the runtime does when its library is loaded and unloaded (platform.h).
 * One of the variant sources: a fixture built with DEFINES compiles it again
 * with LUA_RUNTIME_FIXTURES, which lets fixtures.c observe the two moments;
 * the shipped runtime holds no trace of them.
 */
#include "platform.h"
#include "session.h"
#ifdef LUA_RUNTIME_FIXTURES
#include "fixtures.h"
#endif

void runtime_loaded(void) {
#ifdef LUA_RUNTIME_FIXTURES
  fixture_library_loaded();
#endif
}

/* A library that is unloaded and loaded again starts a new, open session; the
 * old one's memory must not be lost on the way. */
void runtime_unloaded(void) {
  session_unload();
#ifdef LUA_RUNTIME_FIXTURES
  fixture_library_unloaded();
#endif
}
