# kuv_add_tests(<dir> LIBS <targets...>)
# Every <dir>/*_test.cpp becomes one GoogleTest program registered with CTest.
# Files whose name contains "_bridge" (*_bridge_test.cpp, *_bridge_slow_test.cpp)
# bind the bridge's fixed loopback ports 18766/18767 and therefore never run at
# the same time as each other. Files named *_slow_test.cpp get a longer time-out
# and are started first. KUV_SOAK_PERCENT is the share of their full length that
# soaks and storms run in this build (tests/support/this_build.hpp): the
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
# compiling every test a second time with the sanitizers' checks. So test code
# is optimised for debugging (-Og: as quick to compile as none, and the
# fixtures that make and encode megabytes of test data still run at a fair
# speed), keeps line tables only (-g1: every failure and sanitizer report still
# names file and line), and carries no sanitizer in any build: the programs and
# libraries under test keep every check in the sanitizer build and are compiled
# as they are shipped in the other. What differs between the builds is kept in
# one unit that each compiles for itself (tests/support/this_build), so test
# code is alike in every build, and the sanitizer build links the normal
# build's instead of compiling it again (KUV_TEST_OBJECTS_FROM).
add_library(kuv_test_code_options INTERFACE)
target_compile_options(kuv_test_code_options INTERFACE -Og -g1)
if(KUV_SANITIZE)
  # The programs it links still carry the sanitizers' run-time libraries.
  target_compile_options(kuv_test_code_options INTERFACE -fno-sanitize=all)
endif()

set(KUV_TEST_OBJECTS_FROM "" CACHE PATH
  "A build of this source tree whose compiled test code this build links instead of compiling its own")
if(KUV_TEST_OBJECTS_FROM)
  load_cache(${KUV_TEST_OBJECTS_FROM} READ_WITH_PREFIX KUV_FROM_
    CMAKE_HOME_DIRECTORY CMAKE_CXX_COMPILER KUV_TESTS)
  if(NOT KUV_FROM_CMAKE_HOME_DIRECTORY STREQUAL CMAKE_SOURCE_DIR
     OR NOT KUV_FROM_CMAKE_CXX_COMPILER STREQUAL CMAKE_CXX_COMPILER OR NOT KUV_FROM_KUV_TESTS)
    message(FATAL_ERROR "KUV_TEST_OBJECTS_FROM (${KUV_TEST_OBJECTS_FROM}) must be a build of "
      "${CMAKE_SOURCE_DIR} with its tests, by ${CMAKE_CXX_COMPILER}")
  endif()
  cmake_language(DEFER DIRECTORY ${CMAKE_SOURCE_DIR} CALL kuv_linked_test_objects)
endif()

# The objects that a build with KUV_TEST_OBJECTS_FROM links are brought up to
# date by the build that makes them, before anything links them (they are its
# by-products, so every link waits for it), and an edited test is never linked
# as it was. One build at a time: two in the same folder at once would spoil
# its logs.
function(kuv_linked_test_objects)
  get_property(targets GLOBAL PROPERTY KUV_LINKED_TEST_TARGETS)
  get_property(objects GLOBAL PROPERTY KUV_LINKED_TEST_OBJECTS)
  add_custom_target(kuv_linked_test_objects
    COMMAND ${CMAKE_COMMAND} --build ${KUV_TEST_OBJECTS_FROM} --target ${targets}
    BYPRODUCTS ${objects}
    COMMENT "Test code from ${KUV_TEST_OBJECTS_FROM}"
    USES_TERMINAL VERBATIM)
endfunction()

# The headers nearly every test includes, parsed once per build into the
# support library's precompiled header, which every test target reuses (the
# flags above are the same for all of them, as reuse needs).
set(KUV_TEST_PRECOMPILED_HEADERS
  <gtest/gtest.h> <nlohmann/json.hpp> <chrono> <filesystem> <fstream> <functional> <map>
  <memory> <optional> <regex> <sstream> <string> <string_view> <thread> <vector>)

# kuv_test_code(<target>): compiles <target> as test code (above), or, in a
# build with KUV_TEST_OBJECTS_FROM, links that build's objects of the same
# target instead. A build that compiles test code lists each target's objects
# in test-objects/<target>, for a build that links them.
function(kuv_test_code target)
  target_link_libraries(${target} PRIVATE kuv_test_code_options)
  if(KUV_TEST_OBJECTS_FROM)
    set(list ${KUV_TEST_OBJECTS_FROM}/test-objects/${target})
    if(NOT EXISTS ${list})
      message(FATAL_ERROR "${list} is missing: configure ${KUV_TEST_OBJECTS_FROM} again")
    endif()
    file(STRINGS ${list} objects)
    set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${list})
    set_source_files_properties(${objects} PROPERTIES EXTERNAL_OBJECT TRUE)
    set_property(TARGET ${target} PROPERTY SOURCES ${objects})
    set_property(GLOBAL APPEND PROPERTY KUV_LINKED_TEST_TARGETS ${target})
    set_property(GLOBAL APPEND PROPERTY KUV_LINKED_TEST_OBJECTS ${objects})
    return()
  endif()
  # Objects only: the precompiled header is listed among them too.
  file(GENERATE OUTPUT ${CMAKE_BINARY_DIR}/test-objects/${target}
    CONTENT "$<JOIN:$<FILTER:$<TARGET_OBJECTS:${target}>,INCLUDE,\\.o$>,\n>\n")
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
