# Where `cmake --install` and the Debian package put the programs.
#
# Programs that find their partners beside themselves through /proc/self/exe
# stay together in one private folder: the native host with its bridge half and
# the application opener, the extension host with its network half, the
# torrent helper with its engine. Only commands a person or the desktop
# application types go in bin/, kuv-torrent as a link to its private copy (the
# link is resolved before the engine is looked for beside it).

include(GNUInstallDirs)
set(KUV_HELPER_DIR lib/kuv-helpers)
set(KUV_PACKAGE_PREFIX /usr)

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
    ${KUV_PACKAGE_PREFIX}/${KUV_HELPER_DIR} ${kuv_manifest_args}
  DEPENDS kuv-package-manifests
  COMMENT "Writing the package's browser manifests"
  VERBATIM)
add_custom_target(kuv_package_manifests ALL DEPENDS ${kuv_conffiles})
# Only in the package: a `cmake --install` into a prefix of one's own must not
# write into /etc (kuv-register does that on request).
install(DIRECTORY ${kuv_manifest_root}/ DESTINATION /
  COMPONENT package-manifests EXCLUDE_FROM_ALL)

# Debian's documentation files: the copyright in machine-readable form and the
# changelog compressed reproducibly (no name, no time stamp).
set(kuv_doc_dir ${CMAKE_INSTALL_DATADIR}/doc/kuv-helpers)
set(kuv_changelog ${CMAKE_BINARY_DIR}/package/changelog.Debian.gz)
add_custom_command(OUTPUT ${kuv_changelog}
  COMMAND sh -c "gzip -9n <\"$0\" >\"$1\"" ${CMAKE_SOURCE_DIR}/packaging/debian/changelog
    ${kuv_changelog}
  DEPENDS ${CMAKE_SOURCE_DIR}/packaging/debian/changelog
  VERBATIM)
add_custom_target(kuv_package_changelog ALL DEPENDS ${kuv_changelog})
install(FILES ${CMAKE_SOURCE_DIR}/packaging/debian/copyright ${kuv_changelog}
  DESTINATION ${kuv_doc_dir}
  COMPONENT package-docs EXCLUDE_FROM_ALL)
install(FILES ${CMAKE_SOURCE_DIR}/packaging/debian/lintian-overrides
  DESTINATION ${CMAKE_INSTALL_DATADIR}/lintian/overrides RENAME kuv-helpers
  COMPONENT package-docs EXCLUDE_FROM_ALL)

# Two builds of one commit give the same package bytes: CPack stamps every
# file and archive member with SOURCE_DATE_EPOCH, which, as with
# dpkg-buildpackage, is the date of the changelog's newest entry unless the
# environment sets one (cmake/KuvPackageDate.cmake, read by CPack).
set(kuv_changelog_source ${CMAKE_SOURCE_DIR}/packaging/debian/changelog)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${kuv_changelog_source})
file(STRINGS ${kuv_changelog_source} kuv_trailer REGEX "^ -- " LIMIT_COUNT 1)
string(REGEX REPLACE "^ -- [^>]*>  " "" kuv_changelog_date "${kuv_trailer}")
execute_process(COMMAND date -u -d "${kuv_changelog_date}" +%s
  OUTPUT_VARIABLE CPACK_KUV_SOURCE_DATE_EPOCH OUTPUT_STRIP_TRAILING_WHITESPACE
  RESULT_VARIABLE kuv_date_result)
if(NOT kuv_date_result EQUAL 0 OR NOT CPACK_KUV_SOURCE_DATE_EPOCH MATCHES "^[0-9]+$")
  message(FATAL_ERROR "${kuv_changelog_source}: no date in the newest entry's trailer")
endif()
set(CPACK_PROJECT_CONFIG_FILE ${CMAKE_SOURCE_DIR}/cmake/KuvPackageDate.cmake)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME kuv-helpers)
set(CPACK_PACKAGE_VENDOR "Tamsory")
set(CPACK_PACKAGE_CONTACT "KUV helpers team <kuv-helpers@tamsory.com>")
set(CPACK_DEBIAN_PACKAGE_RELEASE 1)
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "browser and BitTorrent helpers of the KUV download manager")
# One string: CMake would join list elements with ";". CPack puts the summary
# first and starts each line with the space dpkg wants.
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
"kuv-native-host and kuv-extension-host connect web browsers to the KUV
desktop download manager through native messaging; kuv-torrent downloads
and seeds torrents for it. The package registers both hosts system-wide
with Chromium, Brave and Firefox. kuv-register registers them with Google
Chrome, Microsoft Edge and Vivaldi, for other extensions, or for one user.")
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "chromium | firefox-esr | firefox")
# The browsers the hosts serve, by their packages' names: Debian's own and
# those of the vendors' repositories that kuv-register knows.
set(CPACK_DEBIAN_PACKAGE_ENHANCES "chromium, firefox-esr, firefox, google-chrome-stable, \
brave-browser, microsoft-edge-stable, vivaldi-stable")
set(CPACK_PACKAGING_INSTALL_PREFIX ${KUV_PACKAGE_PREFIX})
set(CPACK_INSTALL_PREFIX ${KUV_PACKAGE_PREFIX})
# The package's files outside the prefix (/etc) go into the package through
# DESTDIR instead of onto this machine.
set(CPACK_SET_DESTDIR ON)
set(CPACK_INSTALL_CMAKE_PROJECTS
  "${CMAKE_BINARY_DIR};kuv_helpers;ALL;/"
  "${CMAKE_BINARY_DIR};kuv_helpers;package-manifests;/"
  "${CMAKE_BINARY_DIR};kuv_helpers;package-docs;/")
# Stripped as dh_strip does (cmake/KuvPackageStrip.cmake); CPack's own
# stripping keeps the .comment section.
set(CPACK_STRIP ${CMAKE_STRIP})
set(CPACK_PRE_BUILD_SCRIPTS ${CMAKE_SOURCE_DIR}/cmake/KuvPackageStrip.cmake)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${kuv_conffiles} ${CMAKE_SOURCE_DIR}/packaging/debian/postrm)
include(CPack)
