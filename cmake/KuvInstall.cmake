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

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME kuv-helpers)
set(CPACK_PACKAGE_VENDOR "Tamsory")
set(CPACK_PACKAGE_CONTACT "KUV helpers team <kuv-helpers@tamsory.com>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
  "KUV download manager helpers: browser native messaging hosts and a torrent helper")
set(CPACK_PACKAGE_DESCRIPTION
  "kuv-native-host and kuv-extension-host connect web browsers to the KUV desktop download\n"
  "manager; kuv-torrent downloads and seeds torrents for it; kuv-register registers the\n"
  "hosts with Chrome, Chromium, Brave, Edge, Vivaldi and Firefox.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
include(CPack)
