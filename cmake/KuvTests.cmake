# kuv_add_tests(<dir> LIBS <targets...>)
# Every <dir>/*_test.cpp becomes one GoogleTest program registered with CTest.
# Files whose name contains "_bridge" (*_bridge_test.cpp, *_bridge_slow_test.cpp)
# bind the bridge's fixed loopback ports 18766/18767 and therefore never run at
# the same time as each other. Files named *_slow_test.cpp get a longer time-out,
# are started first, and get KUV_SOAK_PERCENT, the share of their full length
# that soaks and storms run in this build (tests/support/soak_length.hpp): the
# sanitizer build, several times slower, runs them shortened while the normal
# build runs them in full.
set(KUV_SOAK_PERCENT 100 CACHE STRING
  "Share of their full length, in percent, that soak and storm tests run in this build")
if(NOT KUV_SOAK_PERCENT MATCHES "^[1-9][0-9]*$" OR KUV_SOAK_PERCENT GREATER 100)
  message(FATAL_ERROR "KUV_SOAK_PERCENT must be a whole number from 1 to 100")
endif()

# How test code is compiled: the GoogleTest programs, their support library and
# the drivers of the soaks and browser runs. Compiling them was most of a CI
# run, and most of that went to the optimiser (-O2 spent half of each test
# file's time on test bodies that run once) and, in the sanitizer build, to
# UndefinedBehaviorSanitizer's checks, which cost as much again as
# AddressSanitizer's. So test code is optimised for debugging (-Og: as quick to
# compile as none, and the fixtures that make and encode megabytes of test data
# still run at a fair speed), keeps line tables only (-g1: every failure and
# sanitizer report still names file and line), and in the sanitizer build
# keeps AddressSanitizer, which guards the fixtures' own memory, while
# UndefinedBehaviorSanitizer is left to the programs and libraries under test,
# which keep every check and are compiled as they are shipped.
add_library(kuv_test_code_options INTERFACE)
if(KUV_SANITIZE)
  target_compile_options(kuv_test_code_options INTERFACE -g1 -fno-sanitize=undefined)
else()
  target_compile_options(kuv_test_code_options INTERFACE -Og -g1)
endif()

# The headers nearly every test includes, parsed once per build into the
# support library's precompiled header, which every test target reuses (the
# flags above are the same for all of them, as reuse needs).
set(KUV_TEST_PRECOMPILED_HEADERS
  <gtest/gtest.h> <nlohmann/json.hpp> <chrono> <filesystem> <fstream> <functional> <map>
  <memory> <optional> <regex> <sstream> <string> <string_view> <thread> <vector>)

# kuv_test_code(<target>): compiles <target> as test code (above). The support
# library holds the precompiled header; every other test target reuses it.
function(kuv_test_code target)
  target_link_libraries(${target} PRIVATE kuv_test_code_options)
  if(target STREQUAL "kuv_test_support")
    target_precompile_headers(${target} PRIVATE ${KUV_TEST_PRECOMPILED_HEADERS})
  else()
    target_precompile_headers(${target} REUSE_FROM kuv_test_support)
  endif()
endfunction()

# Nothing is added when the build leaves the tests out (KUV_TESTS=OFF).
function(kuv_add_tests dir)
  if(NOT KUV_TESTS)
    return()
  endif()
  cmake_parse_arguments(ARG "" "" "LIBS" ${ARGN})
  file(GLOB test_sources CONFIGURE_DEPENDS ${dir}/*_test.cpp)
  foreach(source ${test_sources})
    get_filename_component(name ${source} NAME_WE)
    get_filename_component(component ${CMAKE_CURRENT_SOURCE_DIR} NAME)
    set(target "${component}_${name}")
    string(REPLACE "-" "_" target ${target})
    add_executable(${target} ${source})
    set_target_properties(${target} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
    target_link_libraries(${target} PRIVATE ${ARG_LIBS} kuv_test_support GTest::gtest_main kuv_project_options)
    kuv_test_code(${target})
    if(name MATCHES "_slow_test$")
      target_compile_definitions(${target} PRIVATE KUV_SOAK_PERCENT=${KUV_SOAK_PERCENT})
      # Started first: a long test begun last would leave the other processor idle.
      set(props TIMEOUT 900 COST 1000)
    else()
      set(props TIMEOUT 300)
    endif()
    if(name MATCHES "_bridge")
      list(APPEND props RESOURCE_LOCK kuv_bridge_ports)
    endif()
    gtest_discover_tests(${target} DISCOVERY_TIMEOUT 60 PROPERTIES ${props})
  endforeach()
endfunction()
