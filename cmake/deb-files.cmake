# Files only the Debian package holds, put in while cpack stages it (CPACK_INSTALL_SCRIPTS, set for
# DEB alone in cpack-generators.cmake): the package's change log, and the lintian override for the
# static binary. The package's settings are at hand; the tree below DESTDIR becomes the package.

# The version as the package spells it: [epoch:]version[-revision].
if(CPACK_DEBIAN_PACKAGE_VERSION)
  set(version "${CPACK_DEBIAN_PACKAGE_VERSION}")
else()
  set(version "${CPACK_PACKAGE_VERSION}")
endif()
if(CPACK_DEBIAN_PACKAGE_RELEASE)
  string(APPEND version "-${CPACK_DEBIAN_PACKAGE_RELEASE}")
endif()
if(CPACK_DEBIAN_PACKAGE_EPOCH)
  set(version "${CPACK_DEBIAN_PACKAGE_EPOCH}:${version}")
endif()

# The entry's date, as RFC 5322 writes it. string(TIMESTAMP) takes SOURCE_DATE_EPOCH where it is
# set, so a rebuild of a release can carry the release's date. Day and month are named here rather
# than by the locale, whose names a change log cannot take.
set(days Sun Mon Tue Wed Thu Fri Sat)
set(months Jan Feb Mar Apr May Jun Jul Aug Sep Oct Nov Dec)
string(TIMESTAMP day "%w" UTC)
string(TIMESTAMP month "%m" UTC)
math(EXPR month "${month} - 1")
list(GET days ${day} day)
list(GET months ${month} month)
string(TIMESTAMP date "${day}, %d ${month} %Y %H:%M:%S +0000" UTC)

set(changelog "${CPACK_TOPLEVEL_DIRECTORY}/changelog.Debian")
configure_file("${CMAKE_CURRENT_LIST_DIR}/changelog.Debian.in" "${changelog}" @ONLY)
# A package without a Debian revision is a native one, made where its sources are: its change log
# is changelog.gz. With a revision the package's own log is changelog.Debian.gz (Debian Policy
# 12.7).
if(CPACK_DEBIAN_PACKAGE_RELEASE)
  set(changelog_name changelog.Debian.gz)
else()
  set(changelog_name changelog.gz)
endif()
set(doc "$ENV{DESTDIR}${CPACK_PACKAGING_INSTALL_PREFIX}/share/doc/${CPACK_PACKAGE_NAME}")
file(MAKE_DIRECTORY "${doc}")
# Compressed as the manual page is: -n leaves the name and time out of the file.
find_program(gzip gzip REQUIRED)
execute_process(COMMAND "${gzip}" -9nc "${changelog}" OUTPUT_FILE "${doc}/${changelog_name}"
                COMMAND_ERROR_IS_FATAL ANY)

# The binary is linked statically on purpose (see CMakeLists.txt), which lintian otherwise reports
# as a bug.
set(overrides "$ENV{DESTDIR}${CPACK_PACKAGING_INSTALL_PREFIX}/share/lintian/overrides")
file(MAKE_DIRECTORY "${overrides}")
file(WRITE "${overrides}/${CPACK_PACKAGE_NAME}"
     "# Linked statically on purpose: the tool starts for every splice, and starts faster so.\n"
     "${CPACK_PACKAGE_NAME}: statically-linked-binary [usr/bin/${CPACK_PACKAGE_NAME}]\n")
