# The Windows build (mingw-w64): the real system headers and libraries, Unicode, the folders that
# build there, and the compiler's runtime DLLs beside what it builds, as an installation ships them.
# _CRT_RAND_S: the C runtime's rand_s, as the SDK declares it on request.
add_compile_definitions(UNICODE _UNICODE NOMINMAX _CRT_RAND_S _WIN32_WINNT=0x0A00 WINVER=0x0A00)

# The folders of QV_WINDOWS_FOLDERS as one regular expression (one that matches no folder when empty).
list(JOIN QV_WINDOWS_FOLDERS "|" QV_WINDOWS_FOLDERS_REGEX)
if(QV_WINDOWS_FOLDERS_REGEX STREQUAL "")
  set(QV_WINDOWS_FOLDERS_REGEX "\n")
endif()

# qv_windows_builds_area_folder(dir out): whether the area folder dir, below tests/
# (QV_WINDOWS_TESTS) or bench/ (QV_WINDOWS_BENCHES), builds here.
function(qv_windows_builds_area_folder dir out)
  file(RELATIVE_PATH rel ${CMAKE_SOURCE_DIR} ${dir})
  if(rel MATCHES "^tests/(.*)$")
    set(listed ${QV_WINDOWS_TESTS})
  elseif(rel MATCHES "^bench/(.*)$")
    set(listed ${QV_WINDOWS_BENCHES})
  else()
    set(${out} TRUE PARENT_SCOPE)
    return()
  endif()
  if(CMAKE_MATCH_1 IN_LIST listed)
    set(${out} TRUE PARENT_SCOPE)
  else()
    set(${out} FALSE PARENT_SCOPE)
  endif()
endfunction()

enable_language(RC)
# Resource scripts are UTF-8.
string(APPEND CMAKE_RC_FLAGS " -c 65001")

# Every program's application manifest (qv_target_defaults adds it to each executable).
set(QV_APP_MANIFEST_RC ${CMAKE_BINARY_DIR}/qvrc/app-manifest.rc)
file(WRITE ${QV_APP_MANIFEST_RC}.new "1 24 \"${CMAKE_CURRENT_LIST_DIR}/windows/app.manifest\"\n")
file(COPY_FILE ${QV_APP_MANIFEST_RC}.new ${QV_APP_MANIFEST_RC} ONLY_IF_DIFFERENT)

# The Wine prefix the tests run in, made once per build folder (again when these steps change):
# no display, so windows go to Wine's null graphics driver (hidden and message-only windows need
# nothing more), and no debugger, so that a program that crashes ends at once with its exception
# code instead of waiting in Wine's debugger.
set(QV_WINEPREFIX ${CMAKE_BINARY_DIR}/wine)
set(QV_WINEPREFIX_VERSION 2)
set(ready "")
if(EXISTS ${QV_WINEPREFIX}/.qv-ready)
  file(READ ${QV_WINEPREFIX}/.qv-ready ready)
endif()
if(NOT ready STREQUAL "${QV_WINEPREFIX_VERSION}")
  message(STATUS "Making the Wine prefix ${QV_WINEPREFIX}")
  set(wine ${CMAKE_COMMAND} -E env WINEPREFIX=${QV_WINEPREFIX} WINEDEBUG=-all WINEDLLOVERRIDES=mscoree,mshtml=)
  execute_process(COMMAND ${wine} ${QV_WINE} wineboot --init RESULT_VARIABLE failed OUTPUT_QUIET ERROR_QUIET)
  if(NOT failed)
    execute_process(COMMAND ${wine} ${QV_WINE} reg add "HKCU\\Software\\Wine\\Drivers" /v Graphics /d null /f
                    RESULT_VARIABLE failed OUTPUT_QUIET ERROR_QUIET)
  endif()
  if(NOT failed)
    execute_process(COMMAND ${wine} ${QV_WINE} reg add
                            "HKLM\\Software\\Microsoft\\Windows NT\\CurrentVersion\\AeDebug" /v Debugger /d "" /f
                    RESULT_VARIABLE failed OUTPUT_QUIET ERROR_QUIET)
  endif()
  # The registry reaches the prefix's files when the prefix's server ends.
  execute_process(COMMAND ${wine} wineserver --wait)
  if(failed)
    message(FATAL_ERROR "no Wine prefix in ${QV_WINEPREFIX}")
  endif()
  file(WRITE ${QV_WINEPREFIX}/.qv-ready "${QV_WINEPREFIX_VERSION}")
endif()

file(MAKE_DIRECTORY ${CMAKE_BINARY_DIR}/bin)
set(QV_WINDOWS_RUNTIME_DLLS libstdc++-6.dll libgcc_s_seh-1.dll libwinpthread-1.dll)
foreach(dll IN LISTS QV_WINDOWS_RUNTIME_DLLS)
  execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=${dll}
                  OUTPUT_VARIABLE path OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(NOT IS_ABSOLUTE "${path}" OR NOT EXISTS "${path}")
    message(FATAL_ERROR "the toolchain has no ${dll}")
  endif()
  file(COPY_FILE ${path} ${CMAKE_BINARY_DIR}/bin/${dll} ONLY_IF_DIFFERENT)
endforeach()
