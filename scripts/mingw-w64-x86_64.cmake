# Toolchain for building the Windows programs on Debian with mingw-w64 (g++-mingw-w64-x86-64,
# libz-mingw-w64-dev).
#
# Without Qt it builds the zip library and hollyvane-unzip.exe. With the static Qt for Windows
# (scripts/windows-qt.sh) and libsodium for Windows (scripts/windows-sodium.sh) it builds the
# installer and the demo client as well:
#   -DHOLLYVANE_WINDOWS_QT=PREFIX       the Qt prefix (or the environment variable of that name)
#   -DHOLLYVANE_WINDOWS_SODIUM=PREFIX   the libsodium prefix (or the environment variable)
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

# The posix thread model: the static Qt is built with it (its test library needs std::mutex), and
# the zip library inflates large items on a second std::thread.
set(triple x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${triple}-gcc-posix)
set(CMAKE_CXX_COMPILER ${triple}-g++-posix)
set(CMAKE_RC_COMPILER ${triple}-windres)

foreach(var HOLLYVANE_WINDOWS_QT HOLLYVANE_WINDOWS_SODIUM)
  if(NOT ${var} AND DEFINED ENV{${var}})
    set(${var} "$ENV{${var}}")
  endif()
  if(${var})
    # try_compile projects read this file again and need the same values.
    set(${var} "${${var}}" CACHE PATH "prefix of a Windows build of a dependency" FORCE)
  endif()
endforeach()
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES HOLLYVANE_WINDOWS_QT HOLLYVANE_WINDOWS_SODIUM)

set(CMAKE_FIND_ROOT_PATH /usr/${triple} ${HOLLYVANE_WINDOWS_QT} ${HOLLYVANE_WINDOWS_SODIUM})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Every program is linked statically (libstdc++, libgcc, winpthread): nothing beyond Windows'
# own DLLs is needed beside it. The client's DLL takes them in as well.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-static")

# zlib linked in statically, so that the programs need no zlib1.dll.
set(ZLIB_LIBRARY /usr/${triple}/lib/libz.a CACHE FILEPATH "zlib for Windows")
set(ZLIB_INCLUDE_DIR /usr/${triple}/include CACHE PATH "zlib headers for Windows")

# pkg-config answers for Windows libraries only: libsodium's prefix, never the Linux one.
if(HOLLYVANE_WINDOWS_SODIUM)
  set(ENV{PKG_CONFIG_LIBDIR} "${HOLLYVANE_WINDOWS_SODIUM}/lib/pkgconfig")
else()
  set(ENV{PKG_CONFIG_LIBDIR} "/usr/${triple}/lib/pkgconfig")
endif()
set(ENV{PKG_CONFIG_PATH} "")
set(ENV{PKG_CONFIG_SYSROOT_DIR} "")
