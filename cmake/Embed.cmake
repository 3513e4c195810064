# Embeds files into the executable at build time (assembler .incbin; no runtime file access).
#
# tav_embed_dir(TARGET name DIR dir DEPENDS stamp-or-target...)
#   Creates a static library `name` that exposes every file below `dir` through
#   `tav::embed::Files tav_embedded_<name>()` (see src/base/embed/embed.h).
#   The directory is listed at build time, so generated folders (frontend/dist) work.
# tav_embed_files(TARGET name FILES logical=path ...)
#   The same for a fixed list of files with logical names.
set(TAV_EMBED_SCRIPT ${CMAKE_CURRENT_LIST_DIR}/embed_gen.cmake)

function(tav_embed_dir)
  cmake_parse_arguments(E "" "TARGET;DIR" "DEPENDS" ${ARGN})
  set(out_s ${CMAKE_CURRENT_BINARY_DIR}/${E_TARGET}_embed.S)
  set(out_c ${CMAKE_CURRENT_BINARY_DIR}/${E_TARGET}_embed.cpp)
  add_custom_command(
    OUTPUT ${out_s} ${out_c}
    COMMAND ${CMAKE_COMMAND} -DNAME=${E_TARGET} -DDIR=${E_DIR} -DOUT_S=${out_s} -DOUT_C=${out_c} -P ${TAV_EMBED_SCRIPT}
    DEPENDS ${E_DEPENDS} ${TAV_EMBED_SCRIPT}
    COMMENT "Embedding ${E_DIR}"
    VERBATIM)
  add_library(${E_TARGET} STATIC ${out_s} ${out_c})
  target_include_directories(${E_TARGET} PUBLIC ${CMAKE_SOURCE_DIR}/src)
endfunction()

function(tav_embed_files)
  cmake_parse_arguments(E "" "TARGET" "FILES" ${ARGN})
  set(out_s ${CMAKE_CURRENT_BINARY_DIR}/${E_TARGET}_embed.S)
  set(out_c ${CMAKE_CURRENT_BINARY_DIR}/${E_TARGET}_embed.cpp)
  set(deps)
  foreach(pair IN LISTS E_FILES)
    string(REPLACE "=" ";" parts "${pair}")
    list(GET parts 1 path)
    list(APPEND deps ${path})
  endforeach()
  string(REPLACE ";" "|" files_arg "${E_FILES}")
  add_custom_command(
    OUTPUT ${out_s} ${out_c}
    COMMAND ${CMAKE_COMMAND} -DNAME=${E_TARGET} "-DFILES=${files_arg}" -DOUT_S=${out_s} -DOUT_C=${out_c} -P ${TAV_EMBED_SCRIPT}
    DEPENDS ${deps} ${TAV_EMBED_SCRIPT}
    COMMENT "Embedding files for ${E_TARGET}"
    VERBATIM)
  add_library(${E_TARGET} STATIC ${out_s} ${out_c})
  target_include_directories(${E_TARGET} PUBLIC ${CMAKE_SOURCE_DIR}/src)
  set_source_files_properties(${out_s} PROPERTIES OBJECT_DEPENDS "${deps}")
endfunction()
