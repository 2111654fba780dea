# The toolbar host on real tabs of a private installation, with the module's framework factory, the
# project's own toolbar pages embedded as in the module, and plug-in pages in the fixture module.
include_guard(GLOBAL)

function(qv_add_toolbar_test name)
  cmake_parse_arguments(P "" "" "LABELS;SOURCES;LINUX_ONLY" ${ARGN})
  qv_add_test(NAME ${name} LABELS dom ${P_LABELS}
    SOURCES ${P_SOURCES} ${CMAKE_SOURCE_DIR}/module/ModuleObjectFactory.cpp
    LIBS qv tlk PkgConfig::TOMCRYPT LINUX_ONLY ${P_LINUX_ONLY})
  qv_link_upper(${name})
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR}/module ${CMAKE_SOURCE_DIR}/tests/browser
    ${CMAKE_SOURCE_DIR}/tests/ui/toolbar)
  target_compile_definitions(${name} PRIVATE QV_BIN_DIR="${QV_BIN_DIR}" QV_PRODUCT_FILES_DIR="${QV_PRODUCT_FILES_DIR}"
    QV_UI_FIXTURE="$<TARGET_FILE:qv_ui_fixture>")
  add_dependencies(${name} qvSet qvProduct qvVrTrst qv_trust_list qv_product_files qv_ui_fixture)
  qv_add_system_dependencies(${name} advapi32)
  file(GLOB pages CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/resources/*)
  set(resources "")
  foreach(file ${pages})
    get_filename_component(page ${file} NAME)
    string(TOUPPER ${page} page)
    list(APPEND resources RT_HTML ${page} ${file})
  endforeach()
  qv_embed_own_resources(${name} DESCRIPTION "Toolbar tests" RESOURCES ${resources})
endfunction()
