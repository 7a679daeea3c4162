# Install rules and the Debian package (cpack -G DEB in the build folder).
#   bin/tessaral-uploader
#   share/man/man1/tessaral-uploader.1.gz   (plain .1 when gzip is missing)
#   share/doc/tessaral-uploader/README.md
#   share/doc/tessaral-uploader/copyright   (the licence, in Debian's machine-readable form)
#   share/doc/tessaral-uploader/changelog.gz
include(GNUInstallDirs)

install(TARGETS tessaral-uploader RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
# A stripped install (cpack, cmake --install --strip) also drops the sections
# that only say which compiler built the program, as Debian's dh_strip does.
install(CODE "
  if(CMAKE_INSTALL_DO_STRIP)
    execute_process(
      COMMAND \"${CMAKE_STRIP}\" --remove-section=.comment --remove-section=.note
              \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}/tessaral-uploader\"
      COMMAND_ERROR_IS_FATAL ANY)
  endif()")

# Installs INPUT as NAME.gz in DESTINATION, compressed at build time (target
# TARGET) with maximum compression and without name and time stamp so that two
# builds give the same bytes; as plain NAME when gzip is missing.
find_program(TESSARAL_GZIP gzip)
function(tessaral_install_gzipped target input destination name)
  if(NOT TESSARAL_GZIP)
    install(FILES ${input} DESTINATION ${destination} RENAME ${name})
    return()
  endif()
  set(output ${PROJECT_BINARY_DIR}/${name}.gz)
  add_custom_command(
    OUTPUT ${output}
    COMMAND ${TESSARAL_GZIP} -9 -n -c ${input} > ${output}
    DEPENDS ${input}
    COMMENT "Compressing ${name}"
    VERBATIM)
  add_custom_target(${target} ALL DEPENDS ${output})
  install(FILES ${output} DESTINATION ${destination})
endfunction()

# The manual page's footer names the version given to project().
configure_file(${PROJECT_SOURCE_DIR}/docs/tessaral-uploader.1
               ${PROJECT_BINARY_DIR}/tessaral-uploader.1 @ONLY)
tessaral_install_gzipped(manpage ${PROJECT_BINARY_DIR}/tessaral-uploader.1
                         ${CMAKE_INSTALL_MANDIR}/man1 tessaral-uploader.1)

# A package that is its own upstream names its changelog changelog.gz.
tessaral_install_gzipped(changelog ${PROJECT_SOURCE_DIR}/CHANGELOG ${CMAKE_INSTALL_DOCDIR}
                         changelog)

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

# Two builds of one commit give the same package: cpack reads this file first.
set(CPACK_TESSARAL_SOURCE_DIR ${PROJECT_SOURCE_DIR})
set(CPACK_PROJECT_CONFIG_FILE ${PROJECT_SOURCE_DIR}/cmake/source_date.cmake)

# The copyright file carries LICENSE: its copyright line in the Copyright
# field and its permission notice as the text of the Expat licence, each line
# indented by one space and each empty line written as " .".
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/LICENSE)
file(READ ${PROJECT_SOURCE_DIR}/LICENSE license)
if(NOT license MATCHES "^[^\n]*\n\nCopyright \\(c\\) ([^\n]+)\n\n(.+[^\n])\n*$")
  message(FATAL_ERROR "LICENSE does not read as title, copyright line and notice")
endif()
set(TESSARAL_COPYRIGHT ${CMAKE_MATCH_1})
string(REPLACE "\n\n" "\n.\n" notice "${CMAKE_MATCH_2}")
string(REPLACE "\n" "\n " notice "${notice}")
set(TESSARAL_LICENSE_TEXT " ${notice}")
configure_file(${PROJECT_SOURCE_DIR}/cmake/copyright.in ${PROJECT_BINARY_DIR}/copyright @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/copyright DESTINATION ${CMAKE_INSTALL_DOCDIR})

include(CPack)
