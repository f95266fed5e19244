# Manual pages and shell completions, built and installed with the programs.
#
# Every docs/man/<name>.<section>.scd is turned into troff by scdoc when
# building (build/man/<name>.<section>), compressed without a name or a time
# stamp (so that two builds of one source give the same bytes) and installed
# to <prefix>/share/man/man<section>. Every file in completions/ is a bash
# completion named after its command and goes to
# <prefix>/share/bash-completion/completions, where bash-completion loads it
# on first use of that command.

include(GNUInstallDirs)

file(GLOB kuv_man_sources CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/docs/man/*.scd)
set(kuv_man_dir ${CMAKE_BINARY_DIR}/man)
set(kuv_man_outputs)
if(kuv_man_sources)
  # Only a tree with pages needs the tools.
  find_program(KUV_SCDOC scdoc REQUIRED)
  find_program(KUV_GZIP gzip REQUIRED)
endif()
foreach(source ${kuv_man_sources})
  get_filename_component(page ${source} NAME)
  string(REGEX REPLACE "\\.scd$" "" page ${page})
  string(REGEX MATCH "[^.]+$" section ${page})
  if(NOT section MATCHES "^[1-9][a-z]*$")
    message(FATAL_ERROR "${source}: the name must end in .<section>.scd")
  endif()
  set(troff ${kuv_man_dir}/${page})
  # Two steps in one shell: a page that scdoc rejects stops the build instead
  # of becoming an empty page.
  add_custom_command(OUTPUT ${troff} ${troff}.gz
    COMMAND ${CMAKE_COMMAND} -E make_directory ${kuv_man_dir}
    COMMAND sh -c "\"$0\" < \"$1\" > \"$2\" && \"$3\" -9n -c \"$2\" > \"$2.gz\""
      ${KUV_SCDOC} ${source} ${troff} ${KUV_GZIP}
    DEPENDS ${source}
    COMMENT "Manual page ${page}"
    VERBATIM)
  list(APPEND kuv_man_outputs ${troff} ${troff}.gz)
  install(FILES ${troff}.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man${section})
endforeach()
add_custom_target(kuv_man_pages ALL DEPENDS ${kuv_man_outputs})

file(GLOB kuv_completions CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/completions/*)
install(FILES ${kuv_completions}
  DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions)
