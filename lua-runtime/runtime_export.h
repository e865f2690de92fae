/* Export marker for the runtime's own additions to Lua 5.1. */
#ifndef LUA_RUNTIME_EXPORT_H
#define LUA_RUNTIME_EXPORT_H

#ifdef _WIN32
#define RUNTIME_EXPORT __declspec(dllexport)
#else
#define RUNTIME_EXPORT __attribute__((visibility("default")))
#endif

#endif
