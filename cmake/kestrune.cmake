# Helpers shared by every package's CMakeLists.txt.

set(KESTRUNE_WARNINGS -Wall -Wextra)

# kestrune_library(name SOURCES ... DEPS ...): one static library per package.
function(kestrune_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_library(${name} STATIC ${ARG_SOURCES})
  target_compile_options(${name} PRIVATE ${KESTRUNE_WARNINGS})
  target_link_libraries(${name} PUBLIC ${ARG_DEPS})
endfunction()

# kestrune_test(name SOURCES ... DEPS ... LABEL unit|integration|e2e [TIMEOUT s] [WHOLE])
# Each test case is its own ctest entry, unless WHOLE: then the binary is one
# entry, so a slow server it starts once (a cluster, a broker) serves every case.
function(kestrune_test name)
  cmake_parse_arguments(ARG "WHOLE" "LABEL;TIMEOUT" "SOURCES;DEPS" ${ARGN})
  if(NOT ARG_LABEL)
    set(ARG_LABEL unit)
  endif()
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 300)
  endif()
  add_executable(${name} ${ARG_SOURCES})
  target_compile_options(${name} PRIVATE ${KESTRUNE_WARNINGS})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} GTest::gmock GTest::gtest_main)
  # `unit_tests` builds just what `ctest -L unit` runs (the sanitizer run uses it).
  if(ARG_LABEL STREQUAL "unit")
    if(NOT TARGET unit_tests)
      add_custom_target(unit_tests)
    endif()
    add_dependencies(unit_tests ${name})
  endif()
  if(ARG_WHOLE)
    add_test(NAME ${name} COMMAND ${name})
    set_tests_properties(${name} PROPERTIES LABELS ${ARG_LABEL} TIMEOUT ${ARG_TIMEOUT})
  else()
    gtest_discover_tests(${name}
      PROPERTIES LABELS ${ARG_LABEL} TIMEOUT ${ARG_TIMEOUT}
      DISCOVERY_TIMEOUT 60)
  endif()
endfunction()

# kestrune_bench(name SOURCES ... DEPS ...): a Google Benchmark program, never run by ctest.
function(kestrune_bench name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_compile_options(${name} PRIVATE ${KESTRUNE_WARNINGS})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS})
endfunction()

# kestrune_generated(name): a library of generated code (protoc). Its files share
# file-local names, so no unity build; and it is not ours to check: under the
# sanitizers it is compiled plain, which halves its cost, while our code's
# accesses to its objects stay checked (the runtime guards every heap block).
function(kestrune_generated name)
  set_target_properties(${name} PROPERTIES UNITY_BUILD OFF)
  if(KESTRUNE_SANITIZE)
    target_compile_options(${name} PRIVATE -fno-sanitize=all)
  endif()
endfunction()
