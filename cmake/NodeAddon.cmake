# Helpers for building Node-API add-on modules with plain CMake.
# Headers come from the pinned npm packages node-api-headers and node-addon-api,
# located by asking node, so nothing is downloaded at configure or build time.

if(WIN32)
  set(ADDON_PLATFORM win32)
else()
  set(ADDON_PLATFORM linux)
endif()
if(CMAKE_SIZEOF_VOID_P EQUAL 4)
  set(ADDON_ARCH ia32)
else()
  set(ADDON_ARCH x64)
endif()

find_program(NODE_EXECUTABLE node REQUIRED)

function(_node_package_dir out package file)
  execute_process(
    COMMAND "${NODE_EXECUTABLE}" -p "require('path').dirname(require.resolve('${package}/${file}'))"
    WORKING_DIRECTORY "${CMAKE_SOURCE_DIR}"
    OUTPUT_VARIABLE dir OUTPUT_STRIP_TRAILING_WHITESPACE
    RESULT_VARIABLE rc ERROR_QUIET)
  if(NOT rc EQUAL 0 OR NOT EXISTS "${dir}")
    message(FATAL_ERROR "npm package ${package} not found: run 'npm ci' (or scripts/setup.sh) first")
  endif()
  set(${out} "${dir}" PARENT_SCOPE)
endfunction()

_node_package_dir(NODE_API_HEADERS_DIR node-api-headers package.json)
_node_package_dir(NODE_ADDON_API_DIR node-addon-api napi.h)
set(NODE_API_INCLUDE_DIR "${NODE_API_HEADERS_DIR}/include")

if(WIN32)
  # The host's Node-API comes from the executable that loads the module. Electron's
  # is not called node.exe, so the imports are delay-loaded and a hook maps the
  # name "node.exe" to whatever executable the process runs (win_delay_load_hook.cc).
  if(NOT CMAKE_DLLTOOL)
    message(FATAL_ERROR "CMAKE_DLLTOOL is not set: use the mingw toolchain file")
  endif()
  set(_import_libs "")
  foreach(def node_api js_native_api)
    set(lib "${CMAKE_BINARY_DIR}/node-import/lib${def}_delay.a")
    add_custom_command(
      OUTPUT "${lib}"
      COMMAND "${CMAKE_COMMAND}" -E make_directory "${CMAKE_BINARY_DIR}/node-import"
      COMMAND "${CMAKE_DLLTOOL}" -d "${NODE_API_HEADERS_DIR}/def/${def}.def" -y "${lib}" -D node.exe
      DEPENDS "${NODE_API_HEADERS_DIR}/def/${def}.def"
      COMMENT "Generating delay-load import library for ${def}"
      VERBATIM)
    list(APPEND _import_libs "${lib}")
  endforeach()
  add_custom_target(node_import_libs DEPENDS ${_import_libs})
  set(NODE_DELAY_IMPORT_LIBS ${_import_libs} CACHE INTERNAL "")
endif()

function(luahost_warnings target)
  if(CMAKE_CXX_COMPILER_ID MATCHES "GNU|Clang")
    target_compile_options(${target} PRIVATE -Wall -Wextra -Wpedantic -Wshadow)
    if(LUAHOST_WARNINGS_AS_ERRORS)
      target_compile_options(${target} PRIVATE -Werror)
    endif()
  endif()
endfunction()

# add_node_addon(<target> NAPI_VERSION <n> SOURCES <files...>)
# A module that exports exactly its two Node-API entry points.
function(add_node_addon target)
  cmake_parse_arguments(ARG "" "NAPI_VERSION" "SOURCES" ${ARGN})
  add_library(${target} MODULE ${ARG_SOURCES})
  set_target_properties(${target} PROPERTIES
    PREFIX "" SUFFIX ".node"
    C_VISIBILITY_PRESET hidden CXX_VISIBILITY_PRESET hidden
    VISIBILITY_INLINES_HIDDEN ON
    LIBRARY_OUTPUT_DIRECTORY "${ADDON_OUTPUT_DIR}"
    RUNTIME_OUTPUT_DIRECTORY "${ADDON_OUTPUT_DIR}")
  target_include_directories(${target} SYSTEM PRIVATE "${NODE_API_INCLUDE_DIR}" "${NODE_ADDON_API_DIR}")
  target_compile_definitions(${target} PRIVATE NAPI_VERSION=${ARG_NAPI_VERSION} BUILDING_NODE_EXTENSION)
  luahost_warnings(${target})
  if(WIN32)
    # NAPI_EXTERN empty: the module imports Node-API, it must not re-export it.
    target_compile_definitions(${target} PRIVATE "NAPI_EXTERN=" WIN32_LEAN_AND_MEAN NOMINMAX)
    target_sources(${target} PRIVATE "${CMAKE_SOURCE_DIR}/cmake/win_delay_load_hook.cc")
    add_dependencies(${target} node_import_libs)
    target_link_libraries(${target} PRIVATE ${NODE_DELAY_IMPORT_LIBS} delayimp)
    target_link_options(${target} PRIVATE -static -static-libgcc -static-libstdc++)
  else()
    set(map "${CMAKE_BINARY_DIR}/node-addon-exports.map")
    file(WRITE "${map}" "{\n  global: napi_register_module_v1; node_api_module_get_api_version_v1;\n  local: *;\n};\n")
    target_link_options(${target} PRIVATE "-Wl,--version-script=${map}")
  endif()
endfunction()
