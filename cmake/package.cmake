# Installation and the Debian package. Kept apart from the build rules so
# that both can change without touching each other; included at the end of
# the top-level CMakeLists.txt, after the `vantorel` target exists.
#
#   cmake --install build [--prefix /usr/local]
#   cpack --config build/CPackConfig.cmake -G DEB -B build/package
#
# Installs the executable, a systemd user unit (lib/systemd/user, which the
# user manager reads under /usr and /usr/local), README.md and LICENSE.

include(GNUInstallDirs)

install(TARGETS vantorel RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES ${PROJECT_SOURCE_DIR}/README.md ${PROJECT_SOURCE_DIR}/LICENSE
        DESTINATION ${CMAKE_INSTALL_DOCDIR})

# The unit names the installed binary by its absolute path, and the prefix is
# only known when installing (cpack installs under /usr whatever the build was
# configured with), so the unit is written at install time.
install(CODE "
  set(VANTOREL_BINARY \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}/vantorel\")
  set(VANTOREL_DOCDIR \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_DOCDIR}\")
  set(unit \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/lib/systemd/user/vantorel.service\")
  message(STATUS \"Installing: \${unit}\")
  configure_file(\"${PROJECT_SOURCE_DIR}/packaging/vantorel.service.in\" \"\${unit}\" @ONLY)
  file(CHMOD \"\${unit}\" PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
  list(APPEND CMAKE_INSTALL_MANIFEST_FILES \"\${unit}\")
")

# The package version is the program's own, named once in src/cmd/version.h.
file(STRINGS ${PROJECT_SOURCE_DIR}/src/cmd/version.h vantorel_version_line
     REGEX "kVersion\\[\\] = \"[^\"]+\"")
string(REGEX MATCH "\"([^\"]+)\"" vantorel_version_line "${vantorel_version_line}")
set(CPACK_PACKAGE_VERSION "${CMAKE_MATCH_1}")

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME vantorel)
set(CPACK_PACKAGE_VENDOR "the vantorel developers")
set(CPACK_PACKAGE_CONTACT "the vantorel developers")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
    "private, durable recall of AI coding-agent sessions for the agents that work for you")
set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
    "A loopback-only hub that keeps imported transcripts and operator-reviewed\n claims in a private state directory and serves scoped, read-only,\n size-bounded recall to consumer agents, also as an MCP server.\n Includes a systemd user unit: systemctl --user enable --now vantorel")
include(CPack)
