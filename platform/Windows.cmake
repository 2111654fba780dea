# qvplatform.dll: on Windows the system serves; the platform library keeps only what mingw-w64
# lacks and the code uses (the class-library strings with their formatting rules, the URL object,
# the library's own UTF conversion) and the tests' folders and private registry. Only the headers
# listed here are visible to the code there, each through a forwarding header, ahead of the
# system's; include-windows/ holds the few that differ between the two builds.
set(QV_PLATFORM_WINDOWS_SOURCES
  config/Config.cpp
  config/ConfigDefaultsWin.cpp
  process/FaultThreadWin.cpp
  registry/RegistryWin.cpp
  strings/AtlString.cpp
  strings/Format.cpp
  strings/QuotedArgument.cpp
  strings/Unicode.cpp
  trace/Trace.cpp
  trace/TraceFileWin.cpp
  url/Url.cpp)
set(QV_PLATFORM_WINDOWS_HEADERS
  atlbase.h
  atlstr.h
  atlutil.h
  qvplatform/commandline.h
  qvplatform/config.h
  qvplatform/exports.h
  qvplatform/faultthread.h
  qvplatform/trace.h
  qvplatform/unicode.h)

set(forward ${CMAKE_CURRENT_BINARY_DIR}/include)
foreach(header IN LISTS QV_PLATFORM_WINDOWS_HEADERS)
  set(text "#include \"${CMAKE_CURRENT_SOURCE_DIR}/include/${header}\"\n")
  set(file ${forward}/${header})
  if(EXISTS ${file})
    file(READ ${file} old)
  else()
    set(old "")
  endif()
  if(NOT old STREQUAL text)
    file(WRITE ${file} "${text}")
  endif()
endforeach()

add_library(qvplatform SHARED ${QV_PLATFORM_WINDOWS_SOURCES})
set_target_properties(qvplatform PROPERTIES PREFIX "")
qv_target_defaults(qvplatform)
target_include_directories(qvplatform PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/include-windows ${forward})
target_compile_definitions(qvplatform PRIVATE QVP_BUILDING_PLATFORM=1)
# What mingw-w64's headers leave out of <windows.h> and the C runtime's headers and the real SDK
# declares there, seen by every file as the real SDK's headers would give it.
target_compile_options(qvplatform PUBLIC
  "$<$<COMPILE_LANGUAGE:CXX>:SHELL:-include ${CMAKE_CURRENT_SOURCE_DIR}/include-windows/qvplatform/sdkgaps.h>")
# The real system libraries, for everything that links the platform library.
target_link_libraries(qvplatform PUBLIC shlwapi shell32 advapi32 ole32 oleaut32 version ws2_32 uuid)
