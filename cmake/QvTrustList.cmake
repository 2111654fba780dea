# The trust list of the install folder: the SHA-256 of every module the build makes, written into
# ${QV_BIN_DIR}/trust.lst after all of them are built. The code-signature verifier trusts exactly
# the files listed there.
#
# qv_trusted_module(target): adds a module target to the list.

add_custom_target(qv_trust_list ALL
  COMMAND ${CMAKE_COMMAND} -DFILES=${CMAKE_BINARY_DIR}/trusted-modules.txt -DOUT=${QV_BIN_DIR}/trust.lst
          -P ${CMAKE_CURRENT_LIST_DIR}/QvWriteTrustList.cmake
  COMMENT "Writing the trust list"
  VERBATIM)

# Once every folder has added its modules: the file that names them, one path a line.
function(_qv_write_trusted_modules)
  get_property(targets GLOBAL PROPERTY QV_TRUSTED_MODULES)
  set(content "")
  foreach(target IN LISTS targets)
    string(APPEND content "$<TARGET_FILE:${target}>\n")
  endforeach()
  file(GENERATE OUTPUT ${CMAKE_BINARY_DIR}/trusted-modules.txt CONTENT "${content}")
endfunction()
cmake_language(DEFER DIRECTORY ${CMAKE_SOURCE_DIR} CALL _qv_write_trusted_modules)

function(qv_trusted_module target)
  add_dependencies(qv_trust_list ${target})
  set_property(GLOBAL APPEND PROPERTY QV_TRUSTED_MODULES ${target})
endfunction()
