# kuv_quick_start_program(<target>)
# For a program that a browser may start for every message: only the shared
# libraries it calls are loaded, and the C++ runtime is linked in (resolving
# libstdc++'s symbols at every start costs about 1.5 ms here). The sanitizer
# build keeps the shared runtime its interceptors expect.
function(kuv_quick_start_program target)
  target_link_options(${target} PRIVATE -Wl,--as-needed)
  if(NOT KUV_SANITIZE)
    target_link_options(${target} PRIVATE -static-libstdc++ -static-libgcc)
  endif()
endfunction()
