# qv_add_ui_tab_test(name LABELS l... SOURCES s...): a UI test on real tabs of a private
# installation, with the module's framework factory and the surface test support.
function(qv_add_ui_tab_test name)
  cmake_parse_arguments(P "" "" "LABELS;SOURCES" ${ARGN})
  qv_add_test(NAME ${name} LABELS dom ${P_LABELS}
    SOURCES ${P_SOURCES} ${CMAKE_SOURCE_DIR}/module/ModuleObjectFactory.cpp
    LIBS qv tlk PkgConfig::TOMCRYPT)
  qv_link_upper(${name})
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR}/module ${CMAKE_SOURCE_DIR}/tests/browser
    ${CMAKE_SOURCE_DIR}/tests/ui/support)
  target_compile_definitions(${name} PRIVATE QV_BIN_DIR="${QV_BIN_DIR}" QV_PRODUCT_FILES_DIR="${QV_PRODUCT_FILES_DIR}")
  add_dependencies(${name} qvSet qvProduct qvVrTrst qv_trust_list qv_product_files)
  qv_add_system_dependencies(${name} advapi32)
endfunction()
