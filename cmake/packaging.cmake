# Install rules and the Debian package (cpack -G DEB in the build folder).
#   bin/tessaral-uploader
#   share/man/man1/tessaral-uploader.1.gz   (plain .1 when gzip is missing)
#   share/doc/tessaral-uploader/README.md
include(GNUInstallDirs)

install(TARGETS tessaral-uploader RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})

# The manual page is compressed at build time, with maximum compression and
# without name and time stamp so that two builds give the same bytes.
set(TESSARAL_MANPAGE ${PROJECT_SOURCE_DIR}/docs/tessaral-uploader.1)
find_program(TESSARAL_GZIP gzip)
if(TESSARAL_GZIP)
  set(TESSARAL_MANPAGE_GZ ${PROJECT_BINARY_DIR}/tessaral-uploader.1.gz)
  add_custom_command(
    OUTPUT ${TESSARAL_MANPAGE_GZ}
    COMMAND ${TESSARAL_GZIP} -9 -n -c ${TESSARAL_MANPAGE} > ${TESSARAL_MANPAGE_GZ}
    DEPENDS ${TESSARAL_MANPAGE}
    COMMENT "Compressing the manual page"
    VERBATIM)
  add_custom_target(manpage ALL DEPENDS ${TESSARAL_MANPAGE_GZ})
  install(FILES ${TESSARAL_MANPAGE_GZ} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
else()
  install(FILES ${TESSARAL_MANPAGE} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
endif()

install(FILES ${PROJECT_SOURCE_DIR}/README.md DESTINATION ${CMAKE_INSTALL_DOCDIR})

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME tessaral-uploader)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "tessaral")
set(CPACK_PACKAGE_CONTACT "tessaral developers <dev@tessaral.org>")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
# Directories in the package get 0755 whatever the umask of the build.
set(CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
    OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
set(CPACK_STRIP_FILES ON)

set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_NAME tessaral-uploader)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "tessaral developers <dev@tessaral.org>")
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# Library dependencies come from dpkg-shlibdeps (dpkg-dev); the certificate
# store is what the HTTPS checks trust by default.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS ca-certificates)
# CPack puts the summary first and indents the rest; an empty line becomes " .".
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "set up the tessaral WebDAV upload client")
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
    "tessaral-uploader asks a museum's staff, on a text console, for everything
the tessaral upload client needs: the instance URL, the ledgera user name,
the institution ID, the mail address, the WebDAV token, the import parser,
the two local folders to upload from and whether imported objects are
published at once.

Every answer is checked as soon as it is typed (the instance and the
institution against the live instance over HTTPS), and the result is
written to ~/.config/tessaral-uploader/config.json.")

include(CPack)
