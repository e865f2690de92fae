/*
 * The sandbox's refusals by name (see sandbox.h): the rules below, and the
 * guard that stands in a library's table for each function they name.
 *
 * A confined session refuses what starts processes (os.execute, io.popen),
 * loads native code (package.loadlib), reaches the host's temporary folder
 * (os.tmpname, io.tmpfile), changes the whole process's locale (os.setlocale
 * with a locale: every other state and the host itself would read and write
 * numbers by it) or reaches hidden values (the debug functions but traceback
 * and getinfo: upvalues, locals, the registry, environments and the metatables
 * of other types, through which a script could find what the sandbox keeps
 * from it). Confinement is checked at each call, as a session may be confined
 * after a state was opened. os.exit is refused in every session, since in an
 * application it would end the host process and lose the user's work.
 */
#define LUA_LIB
#include <string.h>

#include "lua.h"
#include "lauxlib.h"
#include "lualib.h"

#include "platform.h"
#include "sandbox.h"
#include "vfs.h"

/* In which sessions a function is refused. */
typedef enum refused_when {
  /* In every session: it would end the host application. */
  ALWAYS,
  /* While the session is confined. */
  IN_SANDBOX,
  /* While the session is confined; a state opened in a confined session has
   * no such field at all, as libraries test for what they use (json encoders
   * take debug.getmetatable when it is there). */
  IN_SANDBOX_AND_ABSENT
} refused_when;

/* The message of each kind of refusal, for the name a rule gives. */
static const char *const messages[] = {
  [ALWAYS] = "%s is not available: it would end the host application",
  [IN_SANDBOX] = "%s is not available in a sandboxed session",
  [IN_SANDBOX_AND_ABSENT] = "%s is not available in a sandboxed session",
};

/*
 * Which calls of a refused function are refused: 1 for this one. Where that
 * depends on the arguments, or where a wrong call has always failed on its
 * arguments first (io.popen's), they are checked as the function checks them,
 * so that a wrong call fails as stock's does.
 */
typedef int (*refused_calls)(lua_State *L);

static int every_call(lua_State *L) {
  (void)L;
  return 1;
}

/* os.setlocale(locale [, category]); a query, os.setlocale() or
 * os.setlocale(nil, category), still tells the locale. */
static int setting_a_locale(lua_State *L) {
  static const char *const catnames[] = {"all", "collate", "ctype", "monetary", "numeric", "time", NULL};
  if (lua_isnoneornil(L, 1)) return 0;
  luaL_checkstring(L, 1);
  luaL_checkoption(L, 2, "all", catnames);
  return 1;
}

/* io.popen(command [, mode]). */
static int valid_popen(lua_State *L) {
  luaL_checkstring(L, 1);
  luaL_optstring(L, 2, "r");
  return 1;
}

typedef struct sandbox_rule {
  const char *library;  /* as luaL_register names it */
  const char *function; /* the field of the library's table */
  refused_when when;
  refused_calls calls;
  const char *name; /* what the message names */
} sandbox_rule;

/* luahost/test/sandbox-policy.test.js reads this table, one rule a line, and
 * checks the READMEs' lists against it. Its columns are aligned by hand, so
 * that it reads as the table it is. */
/* clang-format off */
static const sandbox_rule rules[] = {
  /* library  function        refused                calls             named in the message */
  {"os",      "exit",         ALWAYS,                every_call,       "os.exit"},
  {"os",      "execute",      IN_SANDBOX,            every_call,       "os.execute"},
  {"os",      "setlocale",    IN_SANDBOX,            setting_a_locale, "os.setlocale with a locale"},
  {"os",      "tmpname",      IN_SANDBOX,            every_call,       "os.tmpname"},
  {"io",      "popen",        IN_SANDBOX,            valid_popen,      "io.popen"},
  {"io",      "tmpfile",      IN_SANDBOX,            every_call,       "io.tmpfile"},
  {"package", "loadlib",      IN_SANDBOX,            every_call,       "package.loadlib"},
  {"debug",   "debug",        IN_SANDBOX_AND_ABSENT, every_call,       "debug.debug"},
  {"debug",   "getfenv",      IN_SANDBOX_AND_ABSENT, every_call,       "debug.getfenv"},
  {"debug",   "gethook",      IN_SANDBOX_AND_ABSENT, every_call,       "debug.gethook"},
  {"debug",   "getlocal",     IN_SANDBOX_AND_ABSENT, every_call,       "debug.getlocal"},
  {"debug",   "getregistry",  IN_SANDBOX_AND_ABSENT, every_call,       "debug.getregistry"},
  {"debug",   "getmetatable", IN_SANDBOX_AND_ABSENT, every_call,       "debug.getmetatable"},
  {"debug",   "getupvalue",   IN_SANDBOX_AND_ABSENT, every_call,       "debug.getupvalue"},
  {"debug",   "setfenv",      IN_SANDBOX_AND_ABSENT, every_call,       "debug.setfenv"},
  {"debug",   "sethook",      IN_SANDBOX_AND_ABSENT, every_call,       "debug.sethook"},
  {"debug",   "setlocal",     IN_SANDBOX_AND_ABSENT, every_call,       "debug.setlocal"},
  {"debug",   "setmetatable", IN_SANDBOX_AND_ABSENT, every_call,       "debug.setmetatable"},
  {"debug",   "setupvalue",   IN_SANDBOX_AND_ABSENT, every_call,       "debug.setupvalue"},
};
/* clang-format on */

#define RULE_COUNT (sizeof rules / sizeof rules[0])

/* The function each rule's guard stands for, as the library's opener
 * registered it: the same for every state, set when a state opens the
 * library. Guarded by the session lock. */
static lua_CFunction originals[RULE_COUNT];

static void keep_original(size_t rule, lua_CFunction original) {
  platform_lock_session();
  originals[rule] = original;
  platform_unlock_session();
}

static lua_CFunction original_of(size_t rule) {
  lua_CFunction original;
  platform_lock_session();
  original = originals[rule];
  platform_unlock_session();
  return original;
}

static int refuses(const sandbox_rule *rule, lua_State *L) {
  if (rule->when != ALWAYS && !vfs_confined()) return 0;
  return rule->calls(L);
}

/* The original runs as a plain C call, in the guard's place: the stack levels
 * that debug.getlocal and luaL_where count, and the environment that it reads
 * (the package table, the io library's default files), are what they were
 * without the guard. */
static int guarded_call(lua_State *L, size_t rule) {
  lua_CFunction original;
  if (refuses(&rules[rule], L)) return luaL_error(L, messages[rules[rule].when], rules[rule].name);
  original = original_of(rule);
  return original(L);
}

/*
 * Each rule's guard is a C function of its own, which knows its rule without
 * an upvalue: debug.getupvalue hands a closure's upvalues to any script of a
 * state opened before the root, and an original kept there could be called
 * unguarded once the root is set.
 */
#define GUARD(i)                       \
  static int guard_##i(lua_State *L) { \
    return guarded_call(L, i);         \
  }
GUARD(0)
GUARD(1)
GUARD(2)
GUARD(3)
GUARD(4)
GUARD(5)
GUARD(6)
GUARD(7)
GUARD(8)
GUARD(9)
GUARD(10)
GUARD(11)
GUARD(12)
GUARD(13)
GUARD(14)
GUARD(15)
GUARD(16)
GUARD(17)
GUARD(18)
GUARD(19)
GUARD(20)
GUARD(21)
GUARD(22)
GUARD(23)
#undef GUARD

static const lua_CFunction guards[] = {
  guard_0,  guard_1,  guard_2,  guard_3,  guard_4,  guard_5,  guard_6,  guard_7,
  guard_8,  guard_9,  guard_10, guard_11, guard_12, guard_13, guard_14, guard_15,
  guard_16, guard_17, guard_18, guard_19, guard_20, guard_21, guard_22, guard_23,
};

/* A rule past the last guard does not compile: add guards with the rules. */
typedef char every_rule_has_a_guard[sizeof guards / sizeof guards[0] >= RULE_COUNT ? 1 : -1];

/* Puts rule's guard, or nothing, in the field of the table on top. What is
 * there is a stock library's C function, which needs no upvalues; anything
 * else there could not be called by a guard, and goes. */
static void guard_field(lua_State *L, size_t rule, int omit) {
  lua_CFunction original;
  lua_getfield(L, -1, rules[rule].function);
  original = lua_tocfunction(L, -1);
  lua_pop(L, 1);
  if (original == NULL) omit = 1;
  else if (original != guards[rule]) keep_original(rule, original);
  if (omit) lua_pushnil(L);
  else lua_pushcfunction(L, guards[rule]);
  lua_setfield(L, -2, rules[rule].function);
}

void sandbox_apply(lua_State *L, const char *library) {
  const int confined = vfs_confined();
  size_t rule;
  for (rule = 0; rule < RULE_COUNT; rule++) {
    if (strcmp(rules[rule].library, library) != 0) continue;
    guard_field(L, rule, confined && rules[rule].when == IN_SANDBOX_AND_ABSENT);
  }
}
