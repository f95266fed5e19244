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
