# The installation that programs/qvInstall makes from the build's output folder.
#
# qv_install_content(target...): the targets' files belong to the installation, at the same place
# relative to the output folder (${QV_BIN_DIR}) as in the build. Every trusted module
# (qv_trusted_module) and the platform layer with its system libraries belong to it anyway.
function(qv_install_content)
  set_property(GLOBAL APPEND PROPERTY QV_INSTALL_TARGETS ${ARGN})
endfunction()
