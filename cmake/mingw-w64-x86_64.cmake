# Cross-compiles for Windows x64 with Debian's clang and lld on the MinGW-w64
# target, over the GCC MinGW-w64 installation (posix threads model): its
# headers, libstdc++, libgcc and winpthreads. clang writes CodeView debug
# information and lld links it into a PDB, which Windows debuggers read
# (cmake/KeloSymbols.cmake).
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(KELO_MINGW_TARGET x86_64-w64-mingw32)
set(KELO_MINGW_ROOT /usr/${KELO_MINGW_TARGET})
# GCC's own library folder: libstdc++'s headers, libgcc, crtbegin.o. clang
# does not find it by itself, as its folder name ("12-posix") is no version.
file(GLOB KELO_MINGW_GCC_DIRS LIST_DIRECTORIES true /usr/lib/gcc/${KELO_MINGW_TARGET}/*-posix)
list(SORT KELO_MINGW_GCC_DIRS COMPARE NATURAL ORDER DESCENDING)
list(GET KELO_MINGW_GCC_DIRS 0 KELO_MINGW_GCC_DIR)

set(CMAKE_C_COMPILER clang)
set(CMAKE_CXX_COMPILER clang++)
set(CMAKE_C_COMPILER_TARGET ${KELO_MINGW_TARGET})
set(CMAKE_CXX_COMPILER_TARGET ${KELO_MINGW_TARGET})
set(CMAKE_RC_COMPILER ${KELO_MINGW_TARGET}-windres)
set(CMAKE_FIND_ROOT_PATH ${KELO_MINGW_ROOT})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_CROSSCOMPILING_EMULATOR ${CMAKE_CURRENT_LIST_DIR}/../scripts/wine-run.sh)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)

set(kelo_cxx_includes
  "-isystem ${KELO_MINGW_GCC_DIR}/include/c++ -isystem ${KELO_MINGW_GCC_DIR}/include/c++/${KELO_MINGW_TARGET}"
  "-isystem ${KELO_MINGW_GCC_DIR}/include/c++/backward")
string(JOIN " " kelo_cxx_includes ${kelo_cxx_includes})
set(CMAKE_C_FLAGS_INIT "--sysroot=${KELO_MINGW_ROOT} -gcodeview")
set(CMAKE_CXX_FLAGS_INIT "--sysroot=${KELO_MINGW_ROOT} -gcodeview -nostdinc++ ${kelo_cxx_includes}")
# Every binary links the C and C++ runtimes and winpthreads statically, so it
# imports only Windows system DLLs. GCC's driver adds winpthreads by itself;
# clang's does not (lld takes libraries in any order).
set(kelo_link "-Wno-unused-command-line-argument -fuse-ld=lld -L${KELO_MINGW_GCC_DIR} -static -static-libgcc -static-libstdc++ -lpthread")
set(CMAKE_EXE_LINKER_FLAGS_INIT "${kelo_link}")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "${kelo_link}")
set(CMAKE_MODULE_LINKER_FLAGS_INIT "${kelo_link}")
