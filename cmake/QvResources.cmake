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

# A text as a resource-script string.
function(_qv_rc_string out text)
  string(REPLACE "\\" "\\\\" text "${text}")
  string(REPLACE "\"" "\"\"" text "${text}")
  set(${out} "\"${text}\"" PARENT_SCOPE)
endfunction()

# A resource type or name: a number as it is, a known RT_ type as its number, any other as a string.
function(_qv_rc_id out id)
  set(known RT_CURSOR 1 RT_BITMAP 2 RT_ICON 3 RT_MENU 4 RT_DIALOG 5 RT_STRING 6 RT_FONTDIR 7 RT_FONT 8
            RT_ACCELERATOR 9 RT_RCDATA 10 RT_MESSAGETABLE 11 RT_GROUP_CURSOR 12 RT_GROUP_ICON 14
            RT_VERSION 16 RT_DLGINCLUDE 17 RT_PLUGPLAY 19 RT_VXD 20 RT_ANICURSOR 21 RT_ANIICON 22
            RT_HTML 23 RT_MANIFEST 24)
  # A number is looked up as nothing: the table's numbers are not names.
  set(at -1)
  if(NOT id MATCHES "^[0-9]+$")
    list(FIND known "${id}" at)
  endif()
  if(at GREATER_EQUAL 0)
    math(EXPR at "${at} + 1")
    list(GET known ${at} id)
  elseif(NOT id MATCHES "^[0-9]+$")
    string(TOUPPER "${id}" id)
    # Bare where it can be: the resource compiler joins a quoted name to the string before it.
    if(NOT id MATCHES "^[A-Z_][A-Z0-9_.]*$")
      _qv_rc_string(id "${id}")
    endif()
  endif()
  set(${out} "${id}" PARENT_SCOPE)
endfunction()

# _qv_write_rc(file fileVersion productVersion fileType language codePage versionStrings resources strings)
function(_qv_write_rc file fileVersion productVersion fileType language codePage versionStrings resources strings)
  if(language STREQUAL "")
    set(language 0409)
  endif()
  if(codePage STREQUAL "")
    set(codePage 04b0)
  endif()
  math(EXPR lang "0x${language}" OUTPUT_FORMAT DECIMAL)
  math(EXPR primary "${lang} & 0x3ff")
  math(EXPR sub "${lang} >> 10")
  math(EXPR cp "0x${codePage}" OUTPUT_FORMAT DECIMAL)
  set(rc "LANGUAGE ${primary}, ${sub}\n")
  if(NOT fileVersion STREQUAL "" OR NOT productVersion STREQUAL "" OR versionStrings)
    # The version texts default to the numbers, as in the embedded form.
    set(keys "")
    set(pairs ${versionStrings})
    while(pairs)
      list(POP_FRONT pairs key text)
      list(APPEND keys "${key}")
    endwhile()
    if(NOT fileVersion STREQUAL "" AND NOT "FileVersion" IN_LIST keys)
      list(APPEND versionStrings FileVersion "${fileVersion}")
    endif()
    if(NOT productVersion STREQUAL "" AND NOT "ProductVersion" IN_LIST keys)
      list(APPEND versionStrings ProductVersion "${productVersion}")
    endif()
    foreach(v fileVersion productVersion)
      if(${v} STREQUAL "")
        set(${v} "0.0.0.0")
      endif()
      string(REPLACE "." "," ${v} "${${v}}")
    endforeach()
    set(type 0)
    if(fileType STREQUAL "DLL" OR fileType STREQUAL "")
      set(type 2)
    elseif(fileType STREQUAL "APP")
      set(type 1)
    endif()
    string(APPEND rc "1 VERSIONINFO\nFILEVERSION ${fileVersion}\nPRODUCTVERSION ${productVersion}\n"
                     "FILEFLAGSMASK 0x3f\nFILEFLAGS 0\nFILEOS 0x40004\nFILETYPE ${type}\nFILESUBTYPE 0\n"
                     "BEGIN\n  BLOCK \"StringFileInfo\"\n  BEGIN\n    BLOCK \"${language}${codePage}\"\n    BEGIN\n")
    while(versionStrings)
      list(POP_FRONT versionStrings key text)
      _qv_rc_string(key "${key}")
      _qv_rc_string(text "${text}")
      string(APPEND rc "      VALUE ${key}, ${text}\n")
    endwhile()
    string(APPEND rc "    END\n  END\n  BLOCK \"VarFileInfo\"\n  BEGIN\n    VALUE \"Translation\", 0x${language}, ${cp}\n"
                     "  END\nEND\n")
  endif()
  while(resources)
    list(POP_FRONT resources type name path)
    # An icon or cursor file becomes its group and its images, as the resource compiler makes them.
    if(type STREQUAL "RT_GROUP_ICON")
      set(type ICON)
    elseif(type STREQUAL "RT_GROUP_CURSOR")
      set(type CURSOR)
    else()
      _qv_rc_id(type "${type}")
    endif()
    _qv_rc_id(name "${name}")
    get_filename_component(path "${path}" ABSOLUTE BASE_DIR ${CMAKE_CURRENT_SOURCE_DIR})
    _qv_rc_string(path "${path}")
    string(APPEND rc "${name} ${type} ${path}\n")
  endwhile()
  if(strings)
    string(APPEND rc "STRINGTABLE\nBEGIN\n")
    while(strings)
      list(POP_FRONT strings id text)
      _qv_rc_string(text "${text}")
      string(APPEND rc "  ${id}, L${text}\n")
    endwhile()
    string(APPEND rc "END\n")
  endif()
  file(WRITE ${file}.new "${rc}")
  file(COPY_FILE ${file}.new ${file} ONLY_IF_DIFFERENT)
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
  if(WIN32)
    # Real PE resources: a resource script made from the same lists, compiled by the toolchain.
    _qv_write_rc(${dir}/resources.rc "${R_FILE_VERSION}" "${R_PRODUCT_VERSION}" "${R_FILE_TYPE}"
                 "${R_LANGUAGE}" "${R_CODE_PAGE}" "${R_VERSION_STRINGS}" "${R_RESOURCES}" "${R_STRINGS}")
    set_source_files_properties(${dir}/resources.rc PROPERTIES OBJECT_DEPENDS "${depends}")
    target_sources(${target} PRIVATE ${dir}/resources.rc)
    return()
  endif()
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
