# Install rules:
#   bin/tessaral-uploader
#   share/man/man1/tessaral-uploader.1.gz   (plain .1 when gzip is missing)
#   share/doc/tessaral-uploader/README.md and LICENSE, unless TESSARAL_INSTALL_DOCS is OFF (the
#   Debian package installs its README, copyright and changelog from debian/ instead)
include(GNUInstallDirs)
option(TESSARAL_INSTALL_DOCS "Install README.md and LICENSE into the documentation folder" ON)

install(TARGETS tessaral-uploader RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})

# The manual page's header holds the version and date of the latest entry of debian/changelog
# as written in its source, so that `man -l docs/tessaral-uploader.1` reads as the installed page
# (the test manpage_header_is_the_changelogs checks them). It is compressed at build time with
# maximum compression and without name and time stamp, so that two builds give the same bytes;
# it is installed plain when gzip is missing.
set(manpage_source ${PROJECT_SOURCE_DIR}/docs/tessaral-uploader.1)
find_program(TESSARAL_GZIP gzip)
if(TESSARAL_GZIP)
  set(manpage ${PROJECT_BINARY_DIR}/tessaral-uploader.1.gz)
  add_custom_command(
    OUTPUT ${manpage}
    COMMAND ${TESSARAL_GZIP} -9 -n -c ${manpage_source} > ${manpage}
    DEPENDS ${manpage_source}
    COMMENT "Compressing the manual page"
    VERBATIM)
  add_custom_target(manpage ALL DEPENDS ${manpage})
else()
  set(manpage ${manpage_source})
endif()
install(FILES ${manpage} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)

if(TESSARAL_INSTALL_DOCS)
  install(FILES ${PROJECT_SOURCE_DIR}/README.md ${PROJECT_SOURCE_DIR}/LICENSE
          DESTINATION ${CMAKE_INSTALL_DOCDIR})
endif()
