# Where `cmake --install` and the Debian packages (debian/) put the programs.
#
# Programs that find their partners beside themselves through /proc/self/exe
# stay together in one private folder: the native host with its bridge half and
# the application opener, the extension host with its network half, the
# torrent helper with its engine. Only commands a person or the desktop
# application types go in bin/, kuv-torrent as a link to its private copy (the
# link is resolved before the engine is looked for beside it).

include(GNUInstallDirs)
set(KUV_HELPER_DIR lib/kuv-helpers)

install(TARGETS
    kuv-native-host kuv-native-host-bridge kuv-open
    kuv-extension-host kuv-extension-host-net
    kuv-torrent kuv-torrent-engine
  RUNTIME DESTINATION ${KUV_HELPER_DIR})
install(TARGETS kuv-register RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})

set(kuv_links_dir ${CMAKE_BINARY_DIR}/install-links)
file(MAKE_DIRECTORY ${kuv_links_dir})
file(CREATE_LINK ../${KUV_HELPER_DIR}/kuv-torrent ${kuv_links_dir}/kuv-torrent SYMBOLIC)
install(FILES ${kuv_links_dir}/kuv-torrent DESTINATION ${CMAKE_INSTALL_BINDIR})

# The package's system-wide host manifests, written at build time by
# kuv-package-manifests from kuv-register's own defaults and checks. An empty
# setting takes kuv-register's default (`kuv-register --help` shows them).
set(KUV_CHROMIUM_ORIGINS "" CACHE STRING
  "Extension origins the package's Chromium-family manifests allow (a ;-list; empty: kuv-register's default)")
set(KUV_FIREFOX_IDS "" CACHE STRING
  "Add-on IDs the package's Firefox manifests allow (a ;-list; empty: kuv-register's default)")
set(KUV_NATIVE_HOST_NAME "" CACHE STRING
  "Manifest name of kuv-native-host in the package (empty: kuv-register's default)")
set(KUV_EXTENSION_HOST_NAME "" CACHE STRING
  "Manifest name of kuv-extension-host in the package (empty: kuv-register's default)")
set(kuv_manifest_args)
foreach(origin IN LISTS KUV_CHROMIUM_ORIGINS)
  list(APPEND kuv_manifest_args --origin ${origin})
endforeach()
foreach(id IN LISTS KUV_FIREFOX_IDS)
  list(APPEND kuv_manifest_args --firefox-id ${id})
endforeach()
if(KUV_NATIVE_HOST_NAME)
  list(APPEND kuv_manifest_args --native-host-name ${KUV_NATIVE_HOST_NAME})
endif()
if(KUV_EXTENSION_HOST_NAME)
  list(APPEND kuv_manifest_args --extension-host-name ${KUV_EXTENSION_HOST_NAME})
endif()
set(kuv_manifest_root ${CMAKE_BINARY_DIR}/package/manifests)
set(kuv_conffiles ${CMAKE_BINARY_DIR}/package/control/conffiles)
add_custom_command(OUTPUT ${kuv_conffiles}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/package/control
  COMMAND kuv-package-manifests ${kuv_manifest_root} ${kuv_conffiles}
    ${CMAKE_INSTALL_PREFIX}/${KUV_HELPER_DIR} ${kuv_manifest_args}
  DEPENDS kuv-package-manifests
  COMMENT "Writing the package's browser manifests"
  VERBATIM)
add_custom_target(kuv_package_manifests ALL DEPENDS ${kuv_conffiles})
# Only in the package (debian/rules installs this component): a
# `cmake --install` into a prefix of one's own must not write into /etc
# (kuv-register does that on request). The manifests name the hosts under
# the prefix the build was configured with.
install(DIRECTORY ${kuv_manifest_root}/ DESTINATION /
  COMPONENT package-manifests EXCLUDE_FROM_ALL)
