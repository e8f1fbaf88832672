# Helpers for test executables: one GoogleTest binary per area, every test labelled
# with its area so that "ctest -L <area>" runs one area.
include(GoogleTest)
find_package(GTest REQUIRED)
find_package(Threads REQUIRED)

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
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST
                       PROPERTIES LABELS ${T_LABEL} TIMEOUT 120
                       WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR})
endfunction()

# palisar_script_test(<name> LABEL <area> COMMAND ...): a test driven by a script or
# program through its real interfaces. These run for seconds to minutes, so a parallel
# ctest starts them before the short unit-test cases rather than leaving one for the end.
function(palisar_script_test name)
  cmake_parse_arguments(T "" "LABEL" "COMMAND" ${ARGN})
  add_test(NAME ${name} COMMAND ${T_COMMAND})
  set_tests_properties(${name} PROPERTIES LABELS ${T_LABEL} TIMEOUT 300 COST 60)
endfunction()
