# kelo_json: Debian's header-only nlohmann-json (3.11) for the tool, its tests
# and benchmarks; the library itself never uses it.
#
# Natively it is the package's own CMake target. The MinGW build must not see
# /usr/include, whose glibc headers would shadow MinGW's: it gets a folder of
# its own in the build tree that holds nothing but a link to nlohmann/.
if(TARGET kelo_json)
  return()
endif()
add_library(kelo_json INTERFACE)
if(NOT KELO_WINDOWS)
  find_package(nlohmann_json 3.11 REQUIRED)
  target_link_libraries(kelo_json INTERFACE nlohmann_json::nlohmann_json)
  return()
endif()

find_path(KELO_JSON_ROOT nlohmann/json.hpp PATHS /usr/include NO_DEFAULT_PATH NO_CMAKE_FIND_ROOT_PATH)
if(NOT KELO_JSON_ROOT)
  message(FATAL_ERROR "nlohmann/json.hpp not found in /usr/include: install nlohmann-json3-dev (scripts/setup.sh)")
endif()
file(STRINGS ${KELO_JSON_ROOT}/nlohmann/detail/abi_macros.hpp version_lines
  REGEX "^#define NLOHMANN_JSON_VERSION_(MAJOR|MINOR) ")
string(REGEX REPLACE ".*MAJOR ([0-9]+).*MINOR ([0-9]+).*" "\\1.\\2" json_version "${version_lines}")
if(json_version VERSION_LESS 3.11)
  message(FATAL_ERROR "nlohmann-json ${json_version} found, 3.11 or later wanted")
endif()
set(json_include ${CMAKE_BINARY_DIR}/json-include)
file(MAKE_DIRECTORY ${json_include})
file(CREATE_LINK ${KELO_JSON_ROOT}/nlohmann ${json_include}/nlohmann SYMBOLIC)
target_include_directories(kelo_json SYSTEM INTERFACE ${json_include})
