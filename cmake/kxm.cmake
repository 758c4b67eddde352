# Build helpers shared by every subsystem folder.

add_compile_options(-Wall -Wextra -Werror=format-security)
# `if (x) EXPECT_EQ(...)` without braces binds a later else to the test macro's own if.
add_compile_options(-Werror=dangling-else)
# Debug info names the checkout as "."; without this ccache keys every -g object by the checkout's
# folder, and a clone elsewhere (CI, another worktree) rebuilds everything (CCACHE_BASEDIR: Makefile).
add_compile_options(-fdebug-prefix-map=${PROJECT_SOURCE_DIR}=.)
# Files over 4 GiB are normal on the target; keep off_t 64-bit on 32-bit builds too.
add_compile_definitions(_FILE_OFFSET_BITS=64 _LARGEFILE64_SOURCE)

# Fuzz builds instrument every library for coverage, not only the fuzz targets themselves.
if(KXM_BUILD_FUZZ)
  add_compile_options(-fsanitize=fuzzer-no-link)
endif()

if(KXM_SANITIZE)
  add_compile_options(-fsanitize=${KXM_SANITIZE} -fno-omit-frame-pointer -fno-sanitize-recover=all)
  add_link_options(-fsanitize=${KXM_SANITIZE})
endif()

# kxm_add_library(<name> [LIBS <dep>...] [EXCLUDE <file>...]): one static library from every .cpp of
# the calling folder but the excluded ones.
function(kxm_add_library name)
  cmake_parse_arguments(ARG "" "" "LIBS;EXCLUDE" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  foreach(excluded ${ARG_EXCLUDE})
    list(REMOVE_ITEM sources ${CMAKE_CURRENT_SOURCE_DIR}/${excluded})
  endforeach()
  add_library(${name} STATIC ${sources})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
  target_link_libraries(${name} PUBLIC ${ARG_LIBS})
endfunction()

# A build that runs only some of the tests (the sanitizer and armhf runs) builds and registers only
# those: a test joins when one of its labels matches KXM_TEST_LABELS (when set) and none matches
# KXM_TEST_LABELS_EXCLUDE; the others stay out of "all" and out of CTest. Same regexes as ctest -L/-LE.
set(KXM_TEST_LABELS "" CACHE STRING "Build and register only the tests with a label matching this regex")
set(KXM_TEST_LABELS_EXCLUDE "" CACHE STRING "Leave out the tests with a label matching this regex")
function(kxm_test_selected labels out)
  set(included TRUE)
  if(NOT KXM_TEST_LABELS STREQUAL "")
    set(included FALSE)
  endif()
  foreach(label ${labels})
    if(NOT KXM_TEST_LABELS STREQUAL "" AND label MATCHES "${KXM_TEST_LABELS}")
      set(included TRUE)
    endif()
  endforeach()
  foreach(label ${labels})
    if(NOT KXM_TEST_LABELS_EXCLUDE STREQUAL "" AND label MATCHES "${KXM_TEST_LABELS_EXCLUDE}")
      set(included FALSE)
    endif()
  endforeach()
  set(${out} ${included} PARENT_SCOPE)
endfunction()

# kxm_add_tests(LIBS <lib>...): one test binary per *_test.cpp of the calling folder.
# A test file names its CTest labels in a line "// test-labels: unit concurrency"; the default is "unit".
# "// test-timeout: N" raises the default time limit of 120 s. "// test-shards: N" splits a long
# program of independent test cases into N CTest tests (<name>_shard<i>, GoogleTest's sharding) that
# run side by side; each shard has the whole time limit. Not for programs that start themselves again.
function(kxm_add_tests)
  cmake_parse_arguments(ARG "" "" "LIBS" ${ARGN})
  file(RELATIVE_PATH rel ${PROJECT_SOURCE_DIR}/tests ${CMAKE_CURRENT_SOURCE_DIR})
  string(REPLACE "/" "_" prefix "${rel}")
  file(GLOB tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cpp)
  foreach(src ${tests})
    get_filename_component(base ${src} NAME_WE)
    set(target ${prefix}_${base})
    file(STRINGS ${src} label_line REGEX "^// test-labels:" LIMIT_COUNT 1)
    set(labels unit)
    if(label_line)
      string(REGEX REPLACE "^// test-labels:[ ]*" "" labels "${label_line}")
      separate_arguments(labels)
    endif()
    kxm_test_selected("${labels}" selected)
    # An unselected test stays a target (folders set properties on it) but is built only on demand.
    if(selected)
      add_executable(${target} ${src})
    else()
      add_executable(${target} EXCLUDE_FROM_ALL ${src})
    endif()
    target_link_libraries(${target} PRIVATE ${ARG_LIBS} kxm_test_defaults kxm_test_support GTest::gtest GTest::gmock)
    if(NOT selected)
      continue()
    endif()
    file(STRINGS ${src} timeout_line REGEX "^// test-timeout:" LIMIT_COUNT 1)
    set(timeout 120)
    if(timeout_line)
      string(REGEX REPLACE "^// test-timeout:[ ]*" "" timeout "${timeout_line}")
    endif()
    file(STRINGS ${src} shards_line REGEX "^// test-shards:" LIMIT_COUNT 1)
    set(shards 1)
    if(shards_line)
      string(REGEX REPLACE "^// test-shards:[ ]*" "" shards "${shards_line}")
    endif()
    if(shards GREATER 1)
      math(EXPR last "${shards} - 1")
      foreach(index RANGE ${last})
        add_test(NAME ${target}_shard${index} COMMAND ${target} WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR})
        set_tests_properties(${target}_shard${index} PROPERTIES LABELS "${labels}" TIMEOUT ${timeout}
                             ENVIRONMENT "GTEST_TOTAL_SHARDS=${shards};GTEST_SHARD_INDEX=${index}")
      endforeach()
    else()
      add_test(NAME ${target} COMMAND ${target} WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR})
      set_tests_properties(${target} PROPERTIES LABELS "${labels}" TIMEOUT ${timeout})
    endif()
  endforeach()
endfunction()

# kxm_add_benchmarks(LIBS <lib>...): one benchmark program per *_bench.cpp of the calling folder.
function(kxm_add_benchmarks)
  cmake_parse_arguments(ARG "" "" "LIBS" ${ARGN})
  file(GLOB benches CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_bench.cpp)
  foreach(src ${benches})
    get_filename_component(base ${src} NAME_WE)
    add_executable(${base} ${src})
    target_link_libraries(${base} PRIVATE ${ARG_LIBS} benchmark::benchmark)
    set_property(GLOBAL APPEND PROPERTY KXM_BENCHMARKS ${base})
  endforeach()
endfunction()

# kxm_add_fuzzers(LIBS <lib>...): one libFuzzer target per *_fuzz.cpp of the calling folder.
function(kxm_add_fuzzers)
  cmake_parse_arguments(ARG "" "" "LIBS" ${ARGN})
  file(GLOB fuzzers CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_fuzz.cpp)
  foreach(src ${fuzzers})
    get_filename_component(base ${src} NAME_WE)
    add_executable(${base} ${src})
    target_compile_options(${base} PRIVATE -fsanitize=fuzzer)
    target_link_options(${base} PRIVATE -fsanitize=fuzzer)
    target_link_libraries(${base} PRIVATE ${ARG_LIBS})
  endforeach()
endfunction()
