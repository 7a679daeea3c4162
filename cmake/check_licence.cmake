# Checks that LICENSE and the Debian copyright file carry the same licence: the copyright line of
# LICENSE is the Copyright field of debian/copyright, and its permission notice is the text of
# the Expat licence there (each line indented by one space, each empty line written as " .").
# Usage: cmake -DSOURCE_DIR=dir -P check_licence.cmake
file(READ "${SOURCE_DIR}/LICENSE" license)
file(READ "${SOURCE_DIR}/debian/copyright" copyright)
if(NOT license MATCHES "^MIT License\n\nCopyright \\(c\\) ([^\n]+)\n\n(.+[^\n])\n*$")
  message(FATAL_ERROR "LICENSE does not read as title, copyright line and notice")
endif()
set(holders "${CMAKE_MATCH_1}")
string(REPLACE "\n\n" "\n.\n" notice "${CMAKE_MATCH_2}")
string(REPLACE "\n" "\n " notice " ${notice}")
string(FIND "${copyright}" "\nCopyright: ${holders}\nLicense: Expat\n" at)
if(at EQUAL -1)
  message(FATAL_ERROR "debian/copyright does not give \"${holders}\" of LICENSE as the copyright "
                      "of Files: * under the Expat licence")
endif()
string(FIND "${copyright}" "\n\nLicense: Expat\n${notice}\n" at)
string(LENGTH "${copyright}" length)
string(LENGTH "\n\nLicense: Expat\n${notice}\n" tail)
math(EXPR end "${at} + ${tail}")
if(at EQUAL -1 OR NOT end EQUAL length)
  message(FATAL_ERROR "the last paragraph of debian/copyright is not the notice of LICENSE")
endif()
