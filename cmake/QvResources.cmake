# qv_embed_resources(target
#   [FILE_VERSION a.b.c.d] [PRODUCT_VERSION a.b.c.d] [FILE_TYPE DLL|APP]
#   [LANGUAGE 0409] [CODE_PAGE 04b0]
#   [VERSION_STRINGS field text ...]        e.g. CompanyName "Example Ltd" FileDescription "..."
#   [RESOURCES type name file ...]          type RT_HTML, RT_RCDATA, ..., a number or a name of its own
#   [STRINGS id text ...])                  entries of the RT_STRING tables
# Embeds the module's version information and resources at build time, where FindResourceW,
# LoadStringW and the version-information functions read them. Once per target.
# One line of the resource list per group of `size` items: "kind<TAB>item<TAB>item...";
# the last item of a "resource" group is a file, made absolute.
function(_qv_resource_lines out kind size)
  set(items ${ARGN})
  list(LENGTH items n)
  math(EXPR rest "${n} % ${size}")
  if(rest)
    message(FATAL_ERROR "qv_embed_resources: ${kind} items come in groups of ${size}")
  endif()
  set(lines "")
  math(EXPR lastItem "${size} - 1")
  while(items)
    set(line "${kind}")
    foreach(k RANGE 0 ${lastItem})
      list(GET items ${k} item)
      if(kind STREQUAL "resource" AND k EQUAL lastItem)
        get_filename_component(item ${item} ABSOLUTE BASE_DIR ${CMAKE_CURRENT_SOURCE_DIR})
      endif()
      string(APPEND line "\t${item}")
    endforeach()
    string(APPEND lines "${line}\n")
    foreach(k RANGE 0 ${lastItem})
      list(REMOVE_AT items 0)
    endforeach()
  endwhile()
  set(${out} "${lines}" PARENT_SCOPE)
endfunction()

function(qv_embed_resources target)
  cmake_parse_arguments(R "" "FILE_VERSION;PRODUCT_VERSION;FILE_TYPE;LANGUAGE;CODE_PAGE"
                        "VERSION_STRINGS;RESOURCES;STRINGS" ${ARGN})
  get_target_property(done ${target} QV_RESOURCES_EMBEDDED)
  if(done)
    message(FATAL_ERROR "qv_embed_resources: ${target} has its resources already")
  endif()
  set_target_properties(${target} PROPERTIES QV_RESOURCES_EMBEDDED TRUE)

  set(list "")
  foreach(key FILE_VERSION PRODUCT_VERSION FILE_TYPE LANGUAGE CODE_PAGE)
    if(DEFINED R_${key})
      string(TOLOWER ${key} name)
      string(REPLACE "_" "" name ${name})
      string(APPEND list "${name}\t${R_${key}}\n")
    endif()
  endforeach()
  _qv_resource_lines(lines string 2 ${R_VERSION_STRINGS})
  string(APPEND list "${lines}")
  _qv_resource_lines(lines resource 3 ${R_RESOURCES})
  string(APPEND list "${lines}")
  _qv_resource_lines(lines stringtable 2 ${R_STRINGS})
  string(APPEND list "${lines}")
  set(depends "")
  list(LENGTH R_RESOURCES n)
  if(n GREATER 0)
    foreach(i RANGE 2 ${n} 3)
      if(i LESS n)
        list(GET R_RESOURCES ${i} file)
        get_filename_component(file ${file} ABSOLUTE BASE_DIR ${CMAKE_CURRENT_SOURCE_DIR})
        list(APPEND depends ${file})
      endif()
    endforeach()
  endif()

  set(dir ${CMAKE_CURRENT_BINARY_DIR}/qvrc/${target})
  file(MAKE_DIRECTORY ${dir})
  file(WRITE ${dir}/resources.list.new "${list}")
  file(COPY_FILE ${dir}/resources.list.new ${dir}/resources.list ONLY_IF_DIFFERENT)
  add_custom_command(
    OUTPUT ${dir}/resources.cpp ${dir}/resources.bin
    COMMAND qvrc ${dir}/resources.list ${dir}/resources.cpp ${dir}/resources.bin
    DEPENDS qvrc ${dir}/resources.list ${depends}
    COMMENT "Embedding resources of ${target}"
    VERBATIM)
  target_sources(${target} PRIVATE ${dir}/resources.cpp)
endfunction()

# qv_embed_own_resources(target DESCRIPTION text [RESOURCES ...] [STRINGS ...])
# qv_embed_resources with the version information of the product's own modules: their company
# name is what the failure analysis tells the product's own modules by.
set(QV_PRODUCT_VERSION "1.0.0.0" CACHE STRING "File and product version of the product's own modules")
set(QV_COMPANY_NAME "Korvane" CACHE STRING "Company name in the version information of the product's own modules")
function(qv_embed_own_resources target)
  cmake_parse_arguments(O "" "DESCRIPTION" "RESOURCES;STRINGS" ${ARGN})
  get_target_property(name ${target} OUTPUT_NAME)
  if(NOT name)
    set(name ${target})
  endif()
  get_target_property(type ${target} TYPE)
  set(fileType DLL)
  if(type STREQUAL "EXECUTABLE")
    set(fileType APP)
  endif()
  qv_embed_resources(${target}
    FILE_VERSION ${QV_PRODUCT_VERSION}
    PRODUCT_VERSION ${QV_PRODUCT_VERSION}
    FILE_TYPE ${fileType}
    VERSION_STRINGS CompanyName "${QV_COMPANY_NAME}" FileDescription "${O_DESCRIPTION}"
                    FileVersion ${QV_PRODUCT_VERSION} ProductVersion ${QV_PRODUCT_VERSION}
                    InternalName ${name} OriginalFilename "${name}.dll"
    RESOURCES ${O_RESOURCES}
    STRINGS ${O_STRINGS})
endfunction()
