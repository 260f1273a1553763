# Test registration shared by every test folder.
#
# kelo_test(NAME SOURCES ... [LIBS ...] [FIXTURES ...] [LOCKS ...] [TIMEOUT s] [ARGS ...] [ATTEMPTS n])
#   Builds a GoogleTest program and registers it as "<prefix>.<NAME>". In the
#   Windows tree it runs under Wine (CMAKE_CROSSCOMPILING_EMULATOR) and always
#   requires the "wine" fixture; FIXTURES adds more (such as "pulse").
#   LOCKS serialises tests that share a resource (such as the null sinks).
#   ATTEMPTS runs the program up to n times until one run passes
#   (tests/fixtures/attempts.sh). WINES lists the Wines a Windows test runs
#   under (kelo_wine_test); tests on the "pulse" fixture run under both.
#
# kelo_wine_test(NAME COMMAND ... [WINES 8 10] [FIXTURES ...] [LOCKS ...] [TIMEOUT s]
#                [ATTEMPTS n] [ENVIRONMENT ...] [PROPERTIES ...])
#   Registers a Windows test once per Wine: under Wine 8 as "<prefix>.<NAME>"
#   on the "wine" fixture, under Wine 10 (the trixie root) as "win10.<NAME>" on
#   the "wine10" fixture. KELO_WINE tells scripts/wine-env.sh, and so every
#   program and script of the test, which Wine to use. The output reaches
#   ctest through a file (tests/fixtures/output_via_file.sh), so that a Wine
#   process started on the way cannot hold the test open.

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

function(kelo_wine_test name)
  cmake_parse_arguments(T "" "TIMEOUT;ATTEMPTS" "COMMAND;WINES;FIXTURES;LOCKS;ENVIRONMENT;PROPERTIES" ${ARGN})
  if(NOT T_WINES)
    set(T_WINES 8 10)
  endif()
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 300)
  endif()
  set(command bash ${CMAKE_SOURCE_DIR}/tests/fixtures/output_via_file.sh ${T_COMMAND})
  if(T_ATTEMPTS)
    set(command bash ${CMAKE_SOURCE_DIR}/tests/fixtures/attempts.sh ${T_ATTEMPTS} ${command})
  endif()
  foreach(wine ${T_WINES})
    if(wine STREQUAL "8")
      set(test ${KELO_TEST_PREFIX}.${name})
      set(fixtures wine ${T_FIXTURES})
    else()
      set(test win${wine}.${name})
      set(fixtures wine${wine} ${T_FIXTURES})
    endif()
    add_test(NAME ${test} COMMAND ${command})
    set_tests_properties(${test} PROPERTIES FIXTURES_REQUIRED "${fixtures}" TIMEOUT ${T_TIMEOUT}
      ENVIRONMENT "KELO_RUNTIME_DIR=${KELO_RUNTIME_DIR};KELO_WINE=${wine};${T_ENVIRONMENT}")
    if(T_LOCKS)
      set_tests_properties(${test} PROPERTIES RESOURCE_LOCK "${T_LOCKS}")
    endif()
    if(T_PROPERTIES)
      set_tests_properties(${test} PROPERTIES ${T_PROPERTIES})
    endif()
  endforeach()
endfunction()

function(kelo_test name)
  cmake_parse_arguments(T "NO_MAIN" "TIMEOUT;ATTEMPTS" "SOURCES;LIBS;FIXTURES;LOCKS;ARGS;ENVIRONMENT;WINES" ${ARGN})
  set(target ${KELO_TEST_PREFIX}_${name})
  string(REPLACE "." "_" target ${target})
  add_executable(${target} ${T_SOURCES})
  if(T_NO_MAIN)
    target_link_libraries(${target} PRIVATE ${T_LIBS} gtest)
  else()
    target_link_libraries(${target} PRIVATE ${T_LIBS} ${KELO_GTEST})
  endif()
  target_include_directories(${target} PRIVATE ${CMAKE_SOURCE_DIR}/tests ${CMAKE_SOURCE_DIR}/audio)
  if(KELO_WINDOWS)
    if(NOT T_WINES)
      # Only the real endpoints differ between the Wines; tests on fakes run once.
      if("pulse" IN_LIST T_FIXTURES)
        set(T_WINES 8 10)
      else()
        set(T_WINES 8)
      endif()
    endif()
    set(pass_on)
    foreach(key TIMEOUT ATTEMPTS)
      if(T_${key})
        list(APPEND pass_on ${key} ${T_${key}})
      endif()
    endforeach()
    kelo_wine_test(${name} COMMAND ${CMAKE_CROSSCOMPILING_EMULATOR} $<TARGET_FILE:${target}> ${T_ARGS}
      WINES ${T_WINES} FIXTURES ${T_FIXTURES} LOCKS ${T_LOCKS} ENVIRONMENT ${T_ENVIRONMENT} ${pass_on})
    return()
  endif()
  if(T_ATTEMPTS)
    add_test(NAME ${KELO_TEST_PREFIX}.${name} COMMAND bash ${CMAKE_SOURCE_DIR}/tests/fixtures/attempts.sh ${T_ATTEMPTS}
      $<TARGET_FILE:${target}> ${T_ARGS})
  else()
    add_test(NAME ${KELO_TEST_PREFIX}.${name} COMMAND ${target} ${T_ARGS})
  endif()
  if(T_FIXTURES)
    set_tests_properties(${KELO_TEST_PREFIX}.${name} PROPERTIES FIXTURES_REQUIRED "${T_FIXTURES}")
  endif()
  if(T_LOCKS)
    set_tests_properties(${KELO_TEST_PREFIX}.${name} PROPERTIES RESOURCE_LOCK "${T_LOCKS}")
  endif()
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 300)
  endif()
  set_tests_properties(${KELO_TEST_PREFIX}.${name} PROPERTIES TIMEOUT ${T_TIMEOUT})
  if(T_ENVIRONMENT)
    set_tests_properties(${KELO_TEST_PREFIX}.${name} PROPERTIES ENVIRONMENT "${T_ENVIRONMENT}")
  endif()
endfunction()
