# Cross-building the 32-bit Windows program with mingw-w64:
#   cmake -S . -B build-win32 -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-i686.cmake -DSOCKMERE_TESTS=OFF
# The program is linked statically, so sockmere.exe runs on a Windows machine
# with nothing else installed (it needs only the system's own DLLs).
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR i686)

set(SOCKMERE_MINGW_PREFIX i686-w64-mingw32)
set(CMAKE_C_COMPILER ${SOCKMERE_MINGW_PREFIX}-gcc)
set(CMAKE_CXX_COMPILER ${SOCKMERE_MINGW_PREFIX}-g++)
set(CMAKE_RC_COMPILER ${SOCKMERE_MINGW_PREFIX}-windres)

set(CMAKE_FIND_ROOT_PATH /usr/${SOCKMERE_MINGW_PREFIX})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")
