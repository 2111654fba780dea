# Windows x64 with Debian's mingw-w64 (posix threads, so std::thread and std::mutex work).
# What it builds runs under Wine: CTest and the build's own steps start it through the emulator,
# in a prefix of the build folder and without Wine's debug output.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(QV_MINGW_TRIPLE x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${QV_MINGW_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${QV_MINGW_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER ${QV_MINGW_TRIPLE}-windres)

# The libraries of scripts/deps --windows, then the toolchain's own.
set(QV_WINDOWS_DEPS "${CMAKE_CURRENT_LIST_DIR}/../build/deps-windows/prefix" CACHE PATH
    "Libraries built for Windows by scripts/deps --windows")
get_filename_component(QV_WINDOWS_DEPS "${QV_WINDOWS_DEPS}" ABSOLUTE)
set(CMAKE_FIND_ROOT_PATH ${QV_WINDOWS_DEPS} /usr/${QV_MINGW_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
set(ENV{PKG_CONFIG_LIBDIR} "${QV_WINDOWS_DEPS}/lib/pkgconfig")
set(ENV{PKG_CONFIG_SYSROOT_DIR} "")

find_program(QV_WINE wine REQUIRED)
set(CMAKE_CROSSCOMPILING_EMULATOR ${CMAKE_CURRENT_LIST_DIR}/windows/wine-run ${CMAKE_BINARY_DIR}/wine)
