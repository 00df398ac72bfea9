# Read by cpack once for each generator it runs (CPACK_PROJECT_CONFIG_FILE).

if(CPACK_GENERATOR STREQUAL "DEB")
  # A Debian package installs where the system's own packages do: /usr/bin/splicant and
  # /usr/share/man/man1/splicant.1.gz. The archives keep the paths below their top folder.
  set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
  # Its change log and its lintian override, which no other package has.
  set(CPACK_INSTALL_SCRIPTS ${CMAKE_CURRENT_LIST_DIR}/deb-files.cmake)
endif()
