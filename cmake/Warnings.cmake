# Common warning flags for every target of the project.
add_library(tav_warnings INTERFACE)
target_compile_options(tav_warnings INTERFACE
  -Wall -Wextra -Wpedantic -Wshadow -Wnon-virtual-dtor -Wold-style-cast -Wcast-align
  -Wunused -Woverloaded-virtual -Wnull-dereference -Wimplicit-fallthrough
  $<$<BOOL:${TAVOLENDA_WERROR}>:-Werror>)
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  # g++ 12 reports false positives for these inside the standard library at -O2
  target_compile_options(tav_warnings INTERFACE -Wno-maybe-uninitialized -Wno-stringop-overflow -Wno-array-bounds -Wno-restrict)
endif()

# tav_asio_sources(files...): sources that include Boost.Asio. At every optimisation level g++ 12
# reports a null dereference inside Asio's scheduler that cannot happen, and under the thread
# sanitizer it flags the fences of Asio's handlers (their cross-thread hand-overs go through
# mutexes, which the sanitizer does see). Both are switched off for these files only, as source
# options so that they come after the common warning flags.
function(tav_asio_sources)
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    set(opts -Wno-null-dereference)
    if(CMAKE_CXX_FLAGS MATCHES "-fsanitize=thread")
      list(APPEND opts -Wno-tsan)
    endif()
    set_source_files_properties(${ARGN} DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR} PROPERTIES COMPILE_OPTIONS "${opts}")
  endif()
endfunction()

# tav_module(NAME SOURCES... DEPS ...): one small library with one public header.
function(tav_module name)
  cmake_parse_arguments(M "" "" "SOURCES;DEPS;PRIVATE_DEPS" ${ARGN})
  add_library(${name} STATIC ${M_SOURCES})
  target_include_directories(${name} PUBLIC ${CMAKE_SOURCE_DIR}/src)
  target_link_libraries(${name} PUBLIC ${M_DEPS} PRIVATE tav_warnings ${M_PRIVATE_DEPS})
endfunction()

# tav_test(NAME LABELS l1;l2 SOURCES ... DEPS ...)
function(tav_test name)
  cmake_parse_arguments(T "" "TIMEOUT" "SOURCES;DEPS;LABELS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_DEPS} GTest::gtest GTest::gmock GTest::gtest_main tav_warnings)
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 300)
  endif()
  add_test(NAME ${name} COMMAND ${name} --gtest_brief=1)
  # Leaks and races inside the desktop libraries (GLib, JavaScriptCore, WebKit...) are not ours;
  # directories that need more set their own environment after this.
  set_tests_properties(${name} PROPERTIES LABELS "${T_LABELS}" TIMEOUT ${T_TIMEOUT}
    ENVIRONMENT "LSAN_OPTIONS=suppressions=${CMAKE_SOURCE_DIR}/src/platform/linux/sanitizers/lsan.supp;TSAN_OPTIONS=suppressions=${CMAKE_SOURCE_DIR}/src/platform/linux/sanitizers/tsan.supp")
endfunction()

# tav_fuzz(NAME SOURCES ... DEPS ... CORPUS dir)
# A libFuzzer target (entry point LLVMFuzzerTestOneInput). In the fuzz preset it is a real
# fuzzer that runs briefly on its corpus; in other builds a replay driver feeds every corpus
# file to the same entry point, so the corpus stays a regression test under the sanitizers.
# Both are registered under the `fuzz` label; `fuzz_all` builds every fuzz target.
if(NOT TARGET fuzz_all)
  add_custom_target(fuzz_all)
endif()
set(TAV_FUZZ_REPLAY_MAIN ${CMAKE_CURRENT_LIST_DIR}/fuzz_replay_main.cpp)
set(TAVOLENDA_FUZZ_SECONDS 15 CACHE STRING "Seconds each fuzz target runs in the fuzz preset's tests")
function(tav_fuzz name)
  cmake_parse_arguments(F "" "CORPUS" "SOURCES;DEPS" ${ARGN})
  if(TAVOLENDA_FUZZ)
    add_executable(${name} ${F_SOURCES})
    target_link_libraries(${name} PRIVATE ${F_DEPS} tav_warnings)
    target_link_options(${name} PRIVATE -fsanitize=fuzzer,address,undefined)
    set(work ${CMAKE_CURRENT_BINARY_DIR}/${name}_corpus)
    add_test(NAME ${name} COMMAND ${CMAKE_COMMAND} -E env sh -c
      "mkdir -p '${work}' && exec '$<TARGET_FILE:${name}>' -max_total_time=${TAVOLENDA_FUZZ_SECONDS} -timeout=10 -rss_limit_mb=2048 -print_final_stats=0 '${work}' '${F_CORPUS}'")
  else()
    add_executable(${name} ${F_SOURCES} ${TAV_FUZZ_REPLAY_MAIN})
    target_link_libraries(${name} PRIVATE ${F_DEPS} tav_warnings)
    add_test(NAME ${name} COMMAND ${name} ${F_CORPUS})
  endif()
  set_tests_properties(${name} PROPERTIES LABELS fuzz TIMEOUT 600)
  add_dependencies(fuzz_all ${name})
endfunction()

# Adds every subdirectory of the current directory that has a CMakeLists.txt.
macro(tav_add_subdirectories)
  file(GLOB _tav_children LIST_DIRECTORIES true RELATIVE ${CMAKE_CURRENT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR}/*)
  list(SORT _tav_children)
  foreach(_tav_child IN LISTS _tav_children)
    if(IS_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}/${_tav_child} AND EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${_tav_child}/CMakeLists.txt)
      add_subdirectory(${_tav_child})
    endif()
  endforeach()
endmacro()
