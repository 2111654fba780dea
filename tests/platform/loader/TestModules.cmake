# qv_loader_test_modules(folder): a module with every kind of resource (qv_test_module) and one
# without any (qv_test_plain), in `folder`. The Windows build, which has no loader of its own to
# test, makes them for the tests of the code that loads modules.
function(qv_loader_test_modules folder)
  set(dir ${CMAKE_SOURCE_DIR}/tests/platform/loader)
  add_library(qv_test_module SHARED ${dir}/TestModule.cpp)
  add_library(qv_test_plain SHARED ${dir}/TestModule.cpp)
  foreach(target qv_test_module qv_test_plain)
    qv_target_defaults(${target})
    target_link_libraries(${target} PRIVATE qvplatform)
    # A DLL is a run-time file of its target; a shared object a library file.
    set_target_properties(${target} PROPERTIES PREFIX "" LIBRARY_OUTPUT_DIRECTORY ${folder}
      RUNTIME_OUTPUT_DIRECTORY ${folder})
    if(WIN32)
      # Its exports are marked with the platform library's macro, which exports where it is built.
      target_compile_definitions(${target} PRIVATE QVP_BUILDING_PLATFORM)
    endif()
  endforeach()
  set_target_properties(qv_test_module PROPERTIES OUTPUT_NAME QvTestMod)
  set_target_properties(qv_test_plain PROPERTIES OUTPUT_NAME QvPlain)
  qv_embed_resources(qv_test_module
    FILE_VERSION 1.2.3.4
    PRODUCT_VERSION 5.6.7.8
    VERSION_STRINGS CompanyName "Example Software Ltd" FileDescription "Loader test module" ProductName "Loader tests"
                    LegalCopyright "Copyright (C) 2026 Example"
    RESOURCES RT_HTML page.html ${dir}/page.html
              RT_RCDATA 7 ${dir}/blob.bin
              Graphics Logo ${dir}/blob.bin
    STRINGS 1 "first" 17 "seventeen" 31 "last of block two")
endfunction()
