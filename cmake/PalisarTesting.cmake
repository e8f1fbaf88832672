# Helpers for test executables: one GoogleTest binary per area, every test labelled
# with its area so that "ctest -L <area>" runs one area.
include(GoogleTest)
find_package(GTest REQUIRED)
find_package(Threads REQUIRED)

# With PALISAR_GTEST_WHOLE (as tools/test configures its builds) each program is one CTest
# test that runs all its cases in one process; otherwise each case is a test of its own,
# run in its own process. Under the sanitizers a process's start and leak check cost more
# than most cases, so the whole-program form halves the unit tests' time.
option(PALISAR_GTEST_WHOLE "One CTest test per GoogleTest program instead of one per case" OFF)

# palisar_gtest(<name> LABEL <area> SOURCES ... LIBS ... [CATALOGUES])
# Test programs of the support and config areas, and those given CATALOGUES, carry the
# message catalogues embedded like the daemon does.
function(palisar_gtest name)
  cmake_parse_arguments(T "CATALOGUES" "LABEL" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  if(COMMAND palisar_embed_catalogues
     AND (T_CATALOGUES OR T_LABEL STREQUAL "support" OR T_LABEL STREQUAL "config"))
    palisar_embed_catalogues(${name})
  endif()
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gtest_main
                        Threads::Threads)
  if(TARGET palisar_test_pch)
    target_precompile_headers(${name} REUSE_FROM palisar_test_pch)
  endif()
  if(PALISAR_GTEST_WHOLE)
    add_test(NAME ${name} COMMAND ${name} WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR})
    set_tests_properties(${name} PROPERTIES LABELS ${T_LABEL} TIMEOUT 900 COST 10)
  else()
    gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST
                         PROPERTIES LABELS ${T_LABEL} TIMEOUT 300
                         WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR})
  endif()
endfunction()

# palisar_script_test(<name> LABEL <area> COMMAND ...): a test driven by a script or
# program through its real interfaces. These run for seconds to minutes, so a parallel
# ctest starts them before the short unit-test cases rather than leaving one for the end.
# Time-outs here only catch a hang: on a loaded two-core machine a scenario runs several
# times as long as alone, and every wait inside it has its own bound.
function(palisar_script_test name)
  cmake_parse_arguments(T "" "LABEL" "COMMAND" ${ARGN})
  add_test(NAME ${name} COMMAND ${T_COMMAND})
  set_tests_properties(${name} PROPERTIES LABELS ${T_LABEL} TIMEOUT 900 COST 60)
endfunction()

# palisar_fuzz_target(<name> LABEL <area> SOURCE <file> LIBS ... [SEEDS <path>...]): a fuzz
# target defining LLVMFuzzerTestOneInput. With PALISAR_FUZZ (clang, as tools/fuzz configures
# build/fuzz) it becomes the libFuzzer program fuzz_<name>; in every build a replay program
# runs it once over each seed and each saved failing input under regress/<name>, as a test.
set(PALISAR_FUZZ_REPLAY_MAIN ${CMAKE_CURRENT_LIST_DIR}/../tests/support/fuzz_replay_main.cpp)
# The replay main is compiled once and linked into every replay program.
add_library(palisar_fuzz_replay_main OBJECT EXCLUDE_FROM_ALL ${PALISAR_FUZZ_REPLAY_MAIN})
function(palisar_fuzz_target name)
  cmake_parse_arguments(T "" "LABEL;SOURCE" "LIBS;SEEDS" ${ARGN})
  if(PALISAR_FUZZ)
    add_executable(fuzz_${name} ${T_SOURCE})
    target_compile_options(fuzz_${name} PRIVATE -fsanitize=fuzzer)
    target_link_options(fuzz_${name} PRIVATE -fsanitize=fuzzer)
    target_link_libraries(fuzz_${name} PRIVATE ${T_LIBS})
  endif()
  add_executable(replay_${name} ${T_SOURCE} $<TARGET_OBJECTS:palisar_fuzz_replay_main>)
  target_link_libraries(replay_${name} PRIVATE ${T_LIBS})
  palisar_script_test(${T_LABEL}_fuzz_replay_${name} LABEL ${T_LABEL}
    COMMAND $<TARGET_FILE:replay_${name}> ${T_SEEDS}
            ${CMAKE_CURRENT_SOURCE_DIR}/regress/${name})
endfunction()
