# Cross-compiling for 64-bit Windows with Debian's MinGW-w64 (the posix thread model,
# which std::thread and std::mutex need): cmake -DCMAKE_TOOLCHAIN_FILE=<this file>.
# Programs built here run on Linux under Wine (wine64), which CTest uses to run them.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(QUARLO_MINGW_PREFIX x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${QUARLO_MINGW_PREFIX}-gcc-posix)
set(CMAKE_CXX_COMPILER ${QUARLO_MINGW_PREFIX}-g++-posix)
set(CMAKE_RC_COMPILER ${QUARLO_MINGW_PREFIX}-windres)

# Libraries and headers of the target come from the MinGW tree only; build tools
# (python3, npm, zip) from the host.
set(CMAKE_FIND_ROOT_PATH /usr/${QUARLO_MINGW_PREFIX})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Test programs of this build run under Wine, in a Wine prefix of the build's own.
find_program(QUARLO_WINE NAMES wine64 PATHS /usr/lib/wine NO_DEFAULT_PATH)
if(NOT QUARLO_WINE)
  find_program(QUARLO_WINE NAMES wine64 wine)
endif()
if(QUARLO_WINE)
  set(CMAKE_CROSSCOMPILING_EMULATOR
      ${CMAKE_CURRENT_LIST_DIR}/../scripts/wine-run.sh ${QUARLO_WINE})
endif()
