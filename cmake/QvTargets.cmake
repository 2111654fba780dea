# Project-wide compile settings and the helpers every folder uses.
include(QvResources)

set(QV_WARNINGS -Wall -Wextra -Werror -Wno-missing-field-initializers)
if(WIN32)
  # GetProcAddress gives every export as FARPROC, to be cast to its real type.
  list(APPEND QV_WARNINGS -Wno-cast-function-type)
endif()

set(QV_SAN_FLAGS "")
if(QV_SANITIZE STREQUAL "address")
  set(QV_SAN_FLAGS -fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
elseif(QV_SANITIZE STREQUAL "thread")
  set(QV_SAN_FLAGS -fsanitize=thread -fno-omit-frame-pointer)
endif()
if(QV_FUZZ)
  # Everything gets coverage and ASan; only the fuzz targets link the fuzzer's main.
  set(QV_SAN_FLAGS -fsanitize=fuzzer-no-link,address,undefined -fno-omit-frame-pointer)
endif()
add_compile_options(${QV_SAN_FLAGS})
add_link_options(${QV_SAN_FLAGS})
if(QV_FUZZ)
  # But the code the ignore list names gets no coverage. The list is copied under a name that
  # carries its hash, so that a change to it rebuilds what it applies to.
  file(MD5 ${CMAKE_SOURCE_DIR}/fuzz/coverage-ignorelist.txt _hash)
  set(_list ${CMAKE_BINARY_DIR}/coverage-ignorelist-${_hash}.txt)
  configure_file(${CMAKE_SOURCE_DIR}/fuzz/coverage-ignorelist.txt ${_list} COPYONLY)
  add_compile_options(-fsanitize-coverage-ignorelist=${_list})
endif()

# Our own code: warnings are errors. Shared libraries must resolve every symbol at link time.
function(qv_target_defaults target)
  target_compile_options(${target} PRIVATE ${QV_WARNINGS})
  get_target_property(_type ${target} TYPE)
  if(WIN32 AND _type STREQUAL "EXECUTABLE")
    target_sources(${target} PRIVATE ${QV_APP_MANIFEST_RC})
  endif()
  if(QV_SAN_FLAGS AND NOT WIN32 AND _type STREQUAL "EXECUTABLE")
    target_sources(${target} PRIVATE ${CMAKE_SOURCE_DIR}/cmake/SanitizerDefaults.cpp)
  endif()
  if(_type STREQUAL "SHARED_LIBRARY" OR _type STREQUAL "MODULE_LIBRARY")
    if(NOT QV_SANITIZE STREQUAL "thread" AND NOT QV_FUZZ AND NOT QV_SANITIZE STREQUAL "address")
      target_link_options(${target} PRIVATE -Wl,--no-undefined)
    endif()
  endif()
  # A library that has to unload again must not carry unique symbols (gcc makes them; clang does
  # not); the static libraries end up inside such libraries.
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND NOT WIN32 AND _type MATCHES "SHARED_LIBRARY|MODULE_LIBRARY|STATIC_LIBRARY")
    target_compile_options(${target} PRIVATE -fno-gnu-unique)
  endif()
endfunction()

# qv_add_optional_subdirectories(dir...): adds each folder that has a CMakeLists.txt.
function(qv_add_optional_subdirectories)
  foreach(dir IN LISTS ARGN)
    if(EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${dir}/CMakeLists.txt)
      add_subdirectory(${dir})
    endif()
  endforeach()
endfunction()

# qv_add_area_folders(): adds every folder below this one that has a CMakeLists.txt
# (one area's tests, benchmarks or fuzz targets each).
function(qv_add_area_folders)
  file(GLOB_RECURSE files CONFIGURE_DEPENDS LIST_DIRECTORIES false ${CMAKE_CURRENT_SOURCE_DIR}/*/CMakeLists.txt)
  list(SORT files)
  foreach(file IN LISTS files)
    get_filename_component(dir ${file} DIRECTORY)
    if(WIN32)
      qv_windows_builds_area_folder(${dir} builds)
      if(NOT builds)
        continue()
      endif()
    endif()
    add_subdirectory(${dir})
  endforeach()
endfunction()

# qv_add_test(NAME name LABELS l... SOURCES s... LIBS l... [LINUX_ONLY Suite.Case reason ...]
#             [PROPERTIES key value ...])
# One GoogleTest executable, registered with CTest, every test carrying the labels. The cases of
# LINUX_ONLY do not run in the Windows build; each is listed there, disabled, with the label
# linux-only and its reason. PROPERTIES go to every case's test.
function(qv_add_test)
  cmake_parse_arguments(T "" "NAME" "LABELS;SOURCES;LIBS;LINUX_ONLY;PROPERTIES" ${ARGN})
  add_executable(${T_NAME} ${T_SOURCES})
  qv_target_defaults(${T_NAME})
  target_link_libraries(${T_NAME} PRIVATE ${T_LIBS} GTest::gmock GTest::gtest GTest::gtest_main)
  # gtest_discover_tests flattens a list of labels; the folder's label property carries them all.
  set_property(DIRECTORY APPEND PROPERTY LABELS ${T_LABELS})
  set(filter "")
  if(WIN32)
    set(excluded "")
    while(T_LINUX_ONLY)
      list(POP_FRONT T_LINUX_ONLY case reason)
      # A ';' in a reason would split it into a further case.
      if(NOT case MATCHES "^[A-Za-z0-9_/]+\\.[A-Za-z0-9_/]+$" OR reason STREQUAL "")
        message(FATAL_ERROR "${T_NAME}: LINUX_ONLY takes Suite.Case \"reason\" pairs (no ';' in a reason): '${case}'")
      endif()
      list(APPEND excluded ${case})
      add_test(NAME ${case} COMMAND ${CMAKE_COMMAND} -E echo "linux-only: ${reason}")
      set_tests_properties(${case} PROPERTIES LABELS linux-only DISABLED TRUE)
    endwhile()
    if(excluded)
      list(JOIN excluded ":" excluded)
      set(filter TEST_FILTER "-${excluded}")
    endif()
  endif()
  # Each test process keeps its registry in memory unless it chooses a folder itself, so that
  # tests running side by side never share hive files.
  gtest_discover_tests(${T_NAME}
    ${filter}
    PROPERTIES ENVIRONMENT "QV_REGISTRY_DIR=:memory:" ${T_PROPERTIES}
    DISCOVERY_TIMEOUT 60
    DISCOVERY_MODE PRE_TEST)
endfunction()

# qv_add_system_dependencies(target dll...): target loads these system libraries at run time.
# On Linux they are the platform layer's stand-ins, built first; Windows has its own.
function(qv_add_system_dependencies target)
  if(NOT WIN32)
    add_dependencies(${target} ${ARGN})
  endif()
endfunction()

# qv_add_fuzz(NAME name SOURCES s... LIBS l...)
function(qv_add_fuzz)
  cmake_parse_arguments(F "" "NAME" "SOURCES;LIBS" ${ARGN})
  add_executable(${F_NAME} ${F_SOURCES})
  qv_target_defaults(${F_NAME})
  target_compile_options(${F_NAME} PRIVATE -fsanitize=fuzzer)
  target_link_options(${F_NAME} PRIVATE -fsanitize=fuzzer)
  target_link_libraries(${F_NAME} PRIVATE ${F_LIBS})
  set_target_properties(${F_NAME} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/fuzzers)
endfunction()

# qv_add_bench(NAME name SOURCES s... LIBS l...)
function(qv_add_bench)
  cmake_parse_arguments(B "" "NAME" "SOURCES;LIBS" ${ARGN})
  find_package(benchmark REQUIRED)
  add_executable(${B_NAME} ${B_SOURCES})
  qv_target_defaults(${B_NAME})
  target_link_libraries(${B_NAME} PRIVATE ${B_LIBS} benchmark::benchmark)
  set_target_properties(${B_NAME} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/benches)
endfunction()
include(QvTrustList)
