# The upper subsystems (Framework, product, bridge, browser, dom, ui) call each other both ways, so
# each is an object library and whatever links one of them links them all (qv_link_upper).
#
# qv_add_upper_library(name SOURCES s... [LIBS l...]): one folder's object library. Headers are
# reached from the project root ("dom/IDOMDocument.h") or, inside the folder, by bare name.
function(qv_add_upper_library name)
  cmake_parse_arguments(U "" "" "SOURCES;LIBS" ${ARGN})
  add_library(${name} OBJECT ${U_SOURCES})
  qv_target_defaults(${name})
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND NOT WIN32)
    # Its objects end up in the module, which has to unload again.
    target_compile_options(${name} PRIVATE -fno-gnu-unique)
  endif()
  target_include_directories(${name} PUBLIC ${CMAKE_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR})
  target_link_libraries(${name} PUBLIC qv tlk PkgConfig::JSONCPP ${U_LIBS})
  set_property(GLOBAL APPEND PROPERTY QV_UPPER_LIBRARIES ${name})
endfunction()

# qv_link_upper(target): links every upper object library into target (the module, a test).
# Call it after the upper folders were added (module/, tests/ and programs/ come after them).
function(qv_link_upper target)
  get_property(libs GLOBAL PROPERTY QV_UPPER_LIBRARIES)
  target_link_libraries(${target} PRIVATE ${libs} qv tlk PkgConfig::JSONCPP)
endfunction()
