/* Where the test fixtures built from these sources observe the runtime. */
#ifndef LUA_RUNTIME_FIXTURES_H
#define LUA_RUNTIME_FIXTURES_H

#include "runtime_export.h"

/* Do nothing in the reference runtime itself. */
RUNTIME_INTERNAL void fixture_library_loaded(void);
RUNTIME_INTERNAL void fixture_library_unloaded(void);

#endif
