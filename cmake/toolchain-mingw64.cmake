# Cross-build for 64-bit Windows with Debian's mingw-w64 (g++-mingw-w64-x86-64-posix).
# The posix flavour of the compiler has std::thread and std::mutex; the win32
# flavour has not. Programs link statically so that they run without the
# compiler's DLLs beside them, on Windows and under Wine.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(ORVO_MINGW_TRIPLET x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${ORVO_MINGW_TRIPLET}-gcc-posix)
set(CMAKE_CXX_COMPILER ${ORVO_MINGW_TRIPLET}-g++-posix)
set(CMAKE_RC_COMPILER ${ORVO_MINGW_TRIPLET}-windres)

set(CMAKE_FIND_ROOT_PATH /usr/${ORVO_MINGW_TRIPLET})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")

# The libraries built for the target by scripts/build-win-deps.sh (a folder
# outside the work tree, named by what went into it); the compiler checks
# CMake runs in their own projects need it as well.
set(ORVO_WIN_DEPS "$ENV{ORVO_WIN_DEPS}" CACHE PATH "Windows builds of the core's libraries (scripts/build-win-deps.sh)")
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES ORVO_WIN_DEPS)
if(ORVO_WIN_DEPS)
  list(APPEND CMAKE_FIND_ROOT_PATH ${ORVO_WIN_DEPS})
endif()
