# Cross-building the Windows programs on Linux with MinGW-w64, in its posix threads model
# (std::thread and std::mutex work): cmake -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64.cmake
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(OLBREK_MINGW_TRIPLET x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${OLBREK_MINGW_TRIPLET}-gcc-posix)
set(CMAKE_CXX_COMPILER ${OLBREK_MINGW_TRIPLET}-g++-posix)
set(CMAKE_RC_COMPILER ${OLBREK_MINGW_TRIPLET}-windres)
set(CMAKE_AR ${OLBREK_MINGW_TRIPLET}-ar CACHE FILEPATH "")
set(CMAKE_RANLIB ${OLBREK_MINGW_TRIPLET}-ranlib CACHE FILEPATH "")

# Libraries and headers come from the target's own tree; programs from the build machine.
set(CMAKE_FIND_ROOT_PATH /usr/${OLBREK_MINGW_TRIPLET})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Programs built for the target run on the build machine through Wine, where it is there.
find_program(OLBREK_WINE wine)
if(OLBREK_WINE)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${OLBREK_WINE})
endif()
