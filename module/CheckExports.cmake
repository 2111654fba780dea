# Fails unless the shared library MODULE exports exactly the symbols in EXPORTS (a list), as
# `nm -D --defined-only` lists them, or for a DLL (OBJDUMP given) as its export name table does.
#   cmake -DNM=<nm> -DMODULE=<file> "-DEXPORTS=GetFactory;GetObjectCount" -P CheckExports.cmake
#   cmake -DOBJDUMP=<objdump> -DMODULE=<file.dll> "-DEXPORTS=..." -P CheckExports.cmake
if(OBJDUMP)
  execute_process(COMMAND ${OBJDUMP} -p ${MODULE} OUTPUT_VARIABLE listing RESULT_VARIABLE status ERROR_VARIABLE errors)
  # "\t[   0] GetFactory" below "[Ordinal/Name Pointer] Table"
  set(pattern "^[ \t]*\\[ *[0-9]+\\] ([^ ]+)$")
else()
  execute_process(COMMAND ${NM} -D --defined-only ${MODULE}
    OUTPUT_VARIABLE listing RESULT_VARIABLE status ERROR_VARIABLE errors)
  # "<address> <kind> <name>"
  set(pattern "^[0-9a-fA-F]+ [A-Za-z] ([^ ]+)$")
endif()
if(NOT status EQUAL 0)
  message(FATAL_ERROR "cannot list ${MODULE}: ${errors}")
endif()
string(REPLACE "\n" ";" lines "${listing}")
set(found "")
foreach(line IN LISTS lines)
  if(line MATCHES "${pattern}")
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
