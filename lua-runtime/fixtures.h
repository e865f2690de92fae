/* Where the test fixtures built from these sources observe the runtime. */
#ifndef LUA_RUNTIME_FIXTURES_H
#define LUA_RUNTIME_FIXTURES_H

/* Do nothing in the reference runtime itself. */
void fixture_library_loaded(void);
void fixture_library_unloaded(void);

#endif
