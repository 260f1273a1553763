# Run at build time (cmake -P): writes the build identifier, the short commit of
# SOURCE_DIR with ".dirty" when the tree has uncommitted changes, or "unknown"
# without git or outside a repository, into HEADER (for version.rc.in) and
# TEXT (one line, for the tests). A file whose content is unchanged is left
# alone, so that nothing is rebuilt for it.
#   -DSOURCE_DIR=... -DPRODUCT_VERSION=1.0.0-beta -DHEADER=... -DTEXT=...
cmake_minimum_required(VERSION 3.25)
set(build_id unknown)
find_program(git_program git)
if(git_program)
  execute_process(COMMAND ${git_program} -C ${SOURCE_DIR} rev-parse --verify HEAD
    OUTPUT_VARIABLE commit OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE failed ERROR_QUIET)
  if(NOT failed AND commit MATCHES "^[0-9a-f]+$")
    string(SUBSTRING "${commit}" 0 7 build_id)
    # Tracked files changed or staged, or files added that git does not ignore.
    execute_process(COMMAND ${git_program} -C ${SOURCE_DIR} status --porcelain
      OUTPUT_VARIABLE changes RESULT_VARIABLE failed ERROR_QUIET)
    if(failed OR NOT changes STREQUAL "")
      string(APPEND build_id ".dirty")
    endif()
  endif()
endif()

function(write_if_changed path content)
  set(current "")
  if(EXISTS "${path}")
    file(READ "${path}" current)
  endif()
  if(NOT current STREQUAL content)
    file(WRITE "${path}" "${content}")
  endif()
endfunction()
write_if_changed("${HEADER}" "// Written at build time by cmake/KeloBuildId.cmake.
#define KELO_BUILD_ID \"${build_id}\"
#define KELO_PRODUCT_VERSION_TEXT \"${PRODUCT_VERSION}+${build_id}\"
")
write_if_changed("${TEXT}" "${build_id}\n")
