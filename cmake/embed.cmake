# Files built into the program as bytes, the one way the build does it.
#
# In a CMakeLists.txt:
#   varn_embed(<out.cpp> NAMESPACE <ns> FILES <symbol> <file>... [SIZES <symbol> <file>...])
# adds the build step that writes <out.cpp> (list it among the module's
# sources). For each FILES pair it defines, in namespace <ns>,
#   extern const unsigned char <symbol>[];  // the file's bytes, then a NUL
#   extern const std::size_t <symbol>Size;  // without the NUL
# and for each SIZES pair only the file's size, as `std::size_t <symbol>`.
# The code that reads them declares them itself, beside where it uses them.
#
# Run as a script (-P), this file is that build step:
#   -DOUT=<out.cpp> -DNAMESPACE=<ns> -DFILES=<symbol>=<file>|... -DSIZES=<symbol>=<file>|...

if(CMAKE_SCRIPT_MODE_FILE)
  set(src "// Generated at build time by cmake/embed.cmake; do not edit.\n#include <cstddef>\n\nnamespace ${NAMESPACE} {\n")
  string(REPLACE "|" ";" files "${FILES}")
  foreach(pair IN LISTS files)
    string(REGEX REPLACE "^([^=]+)=(.*)$" "\\1" symbol "${pair}")
    string(REGEX REPLACE "^([^=]+)=(.*)$" "\\2" file "${pair}")
    file(READ "${file}" hex HEX)
    string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
    file(SIZE "${file}" size)
    string(APPEND src "extern const unsigned char ${symbol}[] = {${bytes}0};\n")
    string(APPEND src "extern const std::size_t ${symbol}Size = ${size};\n")
  endforeach()
  string(REPLACE "|" ";" sizes "${SIZES}")
  foreach(pair IN LISTS sizes)
    string(REGEX REPLACE "^([^=]+)=(.*)$" "\\1" symbol "${pair}")
    string(REGEX REPLACE "^([^=]+)=(.*)$" "\\2" file "${pair}")
    file(SIZE "${file}" size)
    string(APPEND src "extern const std::size_t ${symbol} = ${size};\n")
  endforeach()
  string(APPEND src "}  // namespace ${NAMESPACE}\n")
  # Written only when it changed, so an unchanged file rebuilds nothing.
  file(WRITE "${OUT}.tmp" "${src}")
  file(COPY_FILE "${OUT}.tmp" "${OUT}" ONLY_IF_DIFFERENT)
  file(REMOVE "${OUT}.tmp")
  return()
endif()

set(_VARN_EMBED_SCRIPT ${CMAKE_CURRENT_LIST_FILE})

function(varn_embed out)
  cmake_parse_arguments(E "" "NAMESPACE" "FILES;SIZES" ${ARGN})
  set(files_arg "")
  set(sizes_arg "")
  set(inputs "")
  foreach(kind FILES SIZES)
    set(pairs "")
    set(list ${E_${kind}})
    list(LENGTH list count)
    math(EXPR odd "${count} % 2")
    if(odd)
      message(FATAL_ERROR "varn_embed(${out}): ${kind} takes pairs of a symbol and a file")
    endif()
    while(list)
      list(POP_FRONT list symbol file)
      list(APPEND pairs "${symbol}=${file}")
      list(APPEND inputs ${file})
    endwhile()
    string(JOIN "|" joined ${pairs})
    if(kind STREQUAL "FILES")
      set(files_arg "${joined}")
    else()
      set(sizes_arg "${joined}")
    endif()
  endforeach()
  get_filename_component(name ${out} NAME)
  add_custom_command(
    OUTPUT ${out}
    COMMAND ${CMAKE_COMMAND} -DOUT=${out} -DNAMESPACE=${E_NAMESPACE} "-DFILES=${files_arg}" "-DSIZES=${sizes_arg}"
            -P ${_VARN_EMBED_SCRIPT}
    DEPENDS ${inputs} ${_VARN_EMBED_SCRIPT}
    COMMENT "Embedding the bytes of ${name}"
    VERBATIM)
endfunction()
