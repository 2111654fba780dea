# Fails unless the shared library MODULE exports exactly the symbols in EXPORTS (a list), as
# `nm -D --defined-only` lists them.
#   cmake -DNM=<nm> -DMODULE=<file> "-DEXPORTS=GetFactory;GetObjectCount" -P CheckExports.cmake
execute_process(COMMAND ${NM} -D --defined-only ${MODULE}
  OUTPUT_VARIABLE listing RESULT_VARIABLE status ERROR_VARIABLE errors)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "${NM} cannot list ${MODULE}: ${errors}")
endif()
string(REPLACE "\n" ";" lines "${listing}")
set(found "")
foreach(line IN LISTS lines)
  # "<address> <kind> <name>"
  if(line MATCHES "^[0-9a-fA-F]+ [A-Za-z] ([^ ]+)$")
    list(APPEND found ${CMAKE_MATCH_1})
  endif()
endforeach()
list(SORT found)
set(wanted ${EXPORTS})
list(SORT wanted)
if(NOT found STREQUAL wanted)
  list(LENGTH found count)
  set(extra ${found})
  list(REMOVE_ITEM extra ${wanted})
  list(SUBLIST extra 0 10 shown)
  message(FATAL_ERROR "${MODULE} exports ${count} symbols, not exactly ${wanted}; among the others: ${shown}")
endif()
message(STATUS "${MODULE}: exports exactly ${wanted}")
