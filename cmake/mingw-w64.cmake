# Cross build for 64-bit Windows with Debian's MinGW-w64 toolchain.
#   cmake -S . -B build-win -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64.cmake
# Libraries Debian does not ship for MinGW come from the prefix that
# scripts/install-windows-deps.sh fills (override with PELTO_MINGW_PREFIX).
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(PELTO_MINGW_TRIPLE x86_64-w64-mingw32)
# The posix thread model: the win32 one has no std::thread, std::mutex or
# std::condition_variable in GCC 12's libstdc++.
set(CMAKE_C_COMPILER ${PELTO_MINGW_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${PELTO_MINGW_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER ${PELTO_MINGW_TRIPLE}-windres)
set(CMAKE_AR ${PELTO_MINGW_TRIPLE}-gcc-ar-posix CACHE FILEPATH "archiver")
set(CMAKE_RANLIB ${PELTO_MINGW_TRIPLE}-gcc-ranlib-posix CACHE FILEPATH "ranlib")

if(NOT PELTO_MINGW_PREFIX)
  if(DEFINED ENV{PELTO_MINGW_PREFIX})
    set(PELTO_MINGW_PREFIX "$ENV{PELTO_MINGW_PREFIX}")
  else()
    get_filename_component(PELTO_MINGW_PREFIX "${CMAKE_CURRENT_LIST_DIR}/../third_party/mingw-prefix"
                           ABSOLUTE)
  endif()
endif()
# try_compile projects re-read this file without the cache; keep the prefix.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES PELTO_MINGW_PREFIX)

# Header-only nlohmann_json is found through a copy of Debian's header and
# config in the prefix: the config under /usr would add -isystem /usr/include,
# which puts glibc's headers in front of MinGW's.
set(CMAKE_FIND_ROOT_PATH "${PELTO_MINGW_PREFIX}" /usr/${PELTO_MINGW_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
# pkg-config must not hand back the build machine's libraries either.
set(ENV{PKG_CONFIG_LIBDIR} "${PELTO_MINGW_PREFIX}/lib/pkgconfig:${PELTO_MINGW_PREFIX}/share/pkgconfig")
set(ENV{PKG_CONFIG_SYSROOT_DIR} "")

# One self-contained .exe: no libstdc++/libgcc/winpthread DLLs to ship.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-static-libgcc -static-libstdc++")
set(CMAKE_MODULE_LINKER_FLAGS_INIT "-static-libgcc -static-libstdc++")
# FindZLIB would otherwise prefer the import library libz.dll.a.
set(ZLIB_USE_STATIC_LIBS ON)
set(BUILD_SHARED_LIBS OFF CACHE BOOL "static libraries only")

# Test and helper executables run under Wine (see scripts/wine-run.sh).
get_filename_component(_pelto_wine_run "${CMAKE_CURRENT_LIST_DIR}/../scripts/wine-run.sh" ABSOLUTE)
set(CMAKE_CROSSCOMPILING_EMULATOR "${_pelto_wine_run}" CACHE FILEPATH "runs Windows executables")
