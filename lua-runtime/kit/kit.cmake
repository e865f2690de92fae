# add_kit_runtime(<target> (LUA_SOURCE <dir> | SYSTEM_LUA) [OUTPUT_DIR <dir>])
# A Lua runtime library for luahost that exports exactly the names in
# exports.txt (the 26 that luahost binds and the ones it uses where a library
# has them): the Lua 5.1 sources of <dir> compiled with
# luahost_extensions.c, or, with SYSTEM_LUA (Linux), the system's shared
# liblua5.1 found by pkg-config, passed on to by lua_forward.c.
set(LUAHOST_KIT_DIR "${CMAKE_CURRENT_LIST_DIR}")

# The Lua 5.1 library sources: all of src/ but the stand-alone programs.
set(LUAHOST_KIT_LUA_FILES lapi lcode ldebug ldo ldump lfunc lgc llex lmem lobject lopcodes
  lparser lstate lstring ltable ltm lundump lvm lzio
  lauxlib lbaselib ldblib liolib lmathlib loslib ltablib lstrlib loadlib linit)

# Rewritten only when its text changes: the library is linked again whenever
# the file is newer, and configuring again must not relink what is in use.
function(_kit_write_if_changed file text)
  file(WRITE "${file}.new" "${text}")
  configure_file("${file}.new" "${file}" COPYONLY)
endfunction()

function(_kit_export_list target)
  file(STRINGS "${LUAHOST_KIT_DIR}/exports.txt" names)
  list(FILTER names EXCLUDE REGEX "^#|^ *$")
  if(WIN32)
    string(REPLACE ";" "\n  " body "${names}")
    set(file "${CMAKE_CURRENT_BINARY_DIR}/${target}.def")
    _kit_write_if_changed("${file}" "EXPORTS\n  ${body}\n")
    target_link_options(${target} PRIVATE "${file}")
  else()
    string(REPLACE ";" ";\n    " body "${names}")
    set(file "${CMAKE_CURRENT_BINARY_DIR}/${target}.map")
    _kit_write_if_changed("${file}" "{\n  global:\n    ${body};\n  local: *;\n};\n")
    target_link_options(${target} PRIVATE "-Wl,--version-script=${file}")
  endif()
  set_property(TARGET ${target} APPEND PROPERTY LINK_DEPENDS "${file}")
endfunction()

function(add_kit_runtime target)
  cmake_parse_arguments(ARG "SYSTEM_LUA" "LUA_SOURCE;OUTPUT_DIR" "" ${ARGN})
  add_library(${target} SHARED "${LUAHOST_KIT_DIR}/luahost_extensions.c")
  set_target_properties(${target} PROPERTIES PREFIX "" C_STANDARD 99)
  if(ARG_OUTPUT_DIR)
    set_target_properties(${target} PROPERTIES
      LIBRARY_OUTPUT_DIRECTORY "${ARG_OUTPUT_DIR}" RUNTIME_OUTPUT_DIRECTORY "${ARG_OUTPUT_DIR}")
  endif()
  if(ARG_SYSTEM_LUA)
    if(WIN32)
      message(FATAL_ERROR "add_kit_runtime: SYSTEM_LUA is for Linux; on Windows build from LUA_SOURCE")
    endif()
    find_package(PkgConfig REQUIRED)
    pkg_search_module(KIT_LUA REQUIRED IMPORTED_TARGET lua5.1 lua-5.1 lua51)
    target_sources(${target} PRIVATE "${LUAHOST_KIT_DIR}/lua_forward.c")
    # Every Lua function is reached through dlsym, so the linker would see no
    # use of the library and could leave it out.
    target_link_options(${target} PRIVATE -Wl,--no-as-needed)
    target_link_libraries(${target} PRIVATE PkgConfig::KIT_LUA dl)
  else()
    if(NOT EXISTS "${ARG_LUA_SOURCE}/src/lapi.c")
      message(FATAL_ERROR "add_kit_runtime: no Lua 5.1 source tree in '${ARG_LUA_SOURCE}'")
    endif()
    foreach(name ${LUAHOST_KIT_LUA_FILES})
      target_sources(${target} PRIVATE "${ARG_LUA_SOURCE}/src/${name}.c")
    endforeach()
    target_include_directories(${target} PRIVATE "${ARG_LUA_SOURCE}/src")
    if(WIN32)
      target_link_options(${target} PRIVATE -static -static-libgcc)
    else()
      target_compile_definitions(${target} PRIVATE LUA_USE_POSIX LUA_USE_DLOPEN)
      target_link_libraries(${target} PRIVATE m dl)
    endif()
  endif()
  _kit_export_list(${target})
endfunction()
