# The product's one version and maker, and kelo_version_resource(), which
# gives a shipped Windows binary its version resource (cmake/version.rc.in).
# Included before project(), which takes KELO_VERSION.
set(KELO_VERSION 1.0.0)
# "beta", "rc1", ... for a pre-release (VS_FF_PRERELEASE); empty for a release.
set(KELO_PRERELEASE beta)
set(KELO_COMPANY_NAME "KELO Zizuzevaz")
set(KELO_PRODUCT_NAME "KELO Zizuzevaz")
set(KELO_COPYRIGHT "Copyright (C) 2027 ${KELO_COMPANY_NAME}")

# ProductVersion without its build part: "1.0.0-beta".
if(KELO_PRERELEASE)
  set(KELO_PRODUCT_VERSION "${KELO_VERSION}-${KELO_PRERELEASE}")
else()
  set(KELO_PRODUCT_VERSION "${KELO_VERSION}")
endif()
set(KELO_VERSION_DIR ${CMAKE_CURRENT_LIST_DIR})

# kelo_version_resource(TARGET DESCRIPTION FILE_TYPE): FILE_TYPE is VFT_APP or
# VFT_DLL. The build identifier (the commit, ".dirty" when the tree had
# changes) is read at every build, so a rebuild after a commit carries it.
function(kelo_version_resource target description file_type)
  if(NOT KELO_WINDOWS)
    return()
  endif()
  kelo_build_id_target()
  string(REPLACE "." ";" numbers "${KELO_VERSION}")
  list(LENGTH numbers count)
  while(count LESS 4)
    list(APPEND numbers 0)
    math(EXPR count "${count} + 1")
  endwhile()
  string(JOIN ", " KELO_VERSION_NUMBERS ${numbers})
  string(JOIN "." KELO_FILE_VERSION ${numbers})
  if(KELO_PRERELEASE)
    set(KELO_FILE_FLAGS VS_FF_PRERELEASE)
  else()
    set(KELO_FILE_FLAGS 0)
  endif()
  set(KELO_FILE_DESCRIPTION "${description}")
  set(KELO_FILE_TYPE "${file_type}")
  get_target_property(KELO_INTERNAL_NAME ${target} OUTPUT_NAME)
  if(NOT KELO_INTERNAL_NAME)
    set(KELO_INTERNAL_NAME ${target})
  endif()
  if(file_type STREQUAL "VFT_DLL")
    set(KELO_ORIGINAL_FILENAME "${KELO_INTERNAL_NAME}.dll")
  else()
    set(KELO_ORIGINAL_FILENAME "${KELO_INTERNAL_NAME}.exe")
  endif()
  get_property(KELO_BUILD_ID_HEADER GLOBAL PROPERTY KELO_BUILD_ID_HEADER)
  set(rc ${CMAKE_CURRENT_BINARY_DIR}/${target}_version.rc)
  configure_file(${KELO_VERSION_DIR}/version.rc.in ${rc} @ONLY)
  # windres reports no included files, so the header is named as a dependency.
  set_source_files_properties(${rc} PROPERTIES OBJECT_DEPENDS ${KELO_BUILD_ID_HEADER})
  target_sources(${target} PRIVATE ${rc})
  add_dependencies(${target} kelo_build_id)
endfunction()

# The target that runs cmake/KeloBuildId.cmake at every build. It rewrites
# kelo_build_id.h and kelo_build_id.txt only when the identifier changed, so an
# unchanged one rebuilds nothing.
function(kelo_build_id_target)
  if(TARGET kelo_build_id)
    return()
  endif()
  set(header ${CMAKE_BINARY_DIR}/kelo_build_id.h)
  set(text ${CMAKE_BINARY_DIR}/kelo_build_id.txt)
  add_custom_target(kelo_build_id
    COMMAND ${CMAKE_COMMAND} -DSOURCE_DIR=${PROJECT_SOURCE_DIR} -DPRODUCT_VERSION=${KELO_PRODUCT_VERSION}
      -DHEADER=${header} -DTEXT=${text} -P ${KELO_VERSION_DIR}/KeloBuildId.cmake
    BYPRODUCTS ${header} ${text}
    COMMENT "Reading the build identifier"
    VERBATIM)
  set_property(GLOBAL PROPERTY KELO_BUILD_ID_HEADER ${header})
endfunction()
