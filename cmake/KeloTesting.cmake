# Test registration shared by every test folder.
#
# kelo_test(NAME SOURCES ... [LIBS ...] [FIXTURES ...] [LOCKS ...] [TIMEOUT s] [ARGS ...] [ATTEMPTS n])
#   Builds a GoogleTest program and registers it as "<prefix>.<NAME>". In the
#   Windows tree it runs under Wine (CMAKE_CROSSCOMPILING_EMULATOR) and always
#   requires the "wine" fixture; FIXTURES adds more (such as "pulse").
#   LOCKS serialises tests that share a resource (such as the null sinks).
#   ATTEMPTS runs the program up to n times until one run passes
#   (tests/fixtures/attempts.sh).

if(KELO_WINDOWS)
  set(gtest_force_shared_crt OFF CACHE BOOL "" FORCE)
  set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
  set(BUILD_GMOCK OFF CACHE BOOL "" FORCE)
  add_subdirectory(/usr/src/googletest ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)
  set(KELO_GTEST gtest gtest_main)
else()
  find_package(GTest REQUIRED)
  set(KELO_GTEST GTest::gtest GTest::gtest_main)
endif()

function(kelo_test name)
  cmake_parse_arguments(T "NO_MAIN" "TIMEOUT;ATTEMPTS" "SOURCES;LIBS;FIXTURES;LOCKS;ARGS;ENVIRONMENT" ${ARGN})
  set(target ${KELO_TEST_PREFIX}_${name})
  string(REPLACE "." "_" target ${target})
  add_executable(${target} ${T_SOURCES})
  if(T_NO_MAIN)
    target_link_libraries(${target} PRIVATE ${T_LIBS} gtest)
  else()
    target_link_libraries(${target} PRIVATE ${T_LIBS} ${KELO_GTEST})
  endif()
  target_include_directories(${target} PRIVATE ${CMAKE_SOURCE_DIR}/tests ${CMAKE_SOURCE_DIR}/audio)
  if(T_ATTEMPTS)
    add_test(NAME ${KELO_TEST_PREFIX}.${name} COMMAND bash ${CMAKE_SOURCE_DIR}/tests/fixtures/attempts.sh ${T_ATTEMPTS}
      ${CMAKE_CROSSCOMPILING_EMULATOR} $<TARGET_FILE:${target}> ${T_ARGS})
  else()
    add_test(NAME ${KELO_TEST_PREFIX}.${name} COMMAND ${target} ${T_ARGS})
  endif()
  set(fixtures ${T_FIXTURES})
  if(KELO_WINDOWS)
    list(APPEND fixtures wine)
  endif()
  if(fixtures)
    set_tests_properties(${KELO_TEST_PREFIX}.${name} PROPERTIES FIXTURES_REQUIRED "${fixtures}")
  endif()
  if(T_LOCKS)
    set_tests_properties(${KELO_TEST_PREFIX}.${name} PROPERTIES RESOURCE_LOCK "${T_LOCKS}")
  endif()
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 300)
  endif()
  set_tests_properties(${KELO_TEST_PREFIX}.${name} PROPERTIES TIMEOUT ${T_TIMEOUT})
  if(KELO_WINDOWS)
    set_tests_properties(${KELO_TEST_PREFIX}.${name} PROPERTIES ENVIRONMENT
      "KELO_RUNTIME_DIR=${KELO_RUNTIME_DIR};${T_ENVIRONMENT}")
  elseif(T_ENVIRONMENT)
    set_tests_properties(${KELO_TEST_PREFIX}.${name} PROPERTIES ENVIRONMENT "${T_ENVIRONMENT}")
  endif()
endfunction()
