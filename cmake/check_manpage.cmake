# Checks that the manual page's header names the version and the date of the latest entry of
# debian/changelog, so that the page read from the source (man -l) and the installed one say the
# same as the package.
# Usage: cmake -DSOURCE_DIR=dir -P check_manpage.cmake
file(STRINGS "${SOURCE_DIR}/debian/changelog" head LIMIT_COUNT 1)
if(NOT head MATCHES "^tessaral-uploader \\(([^)]+)\\) ")
  message(FATAL_ERROR "debian/changelog does not start with an entry of tessaral-uploader")
endif()
set(version "${CMAKE_MATCH_1}")
# The trailer line of the latest entry: " -- NAME <MAIL>  Fri, 25 Dec 2026 14:00:00 +0000".
file(STRINGS "${SOURCE_DIR}/debian/changelog" trailers REGEX "^ -- ")
list(GET trailers 0 trailer)
if(NOT trailer MATCHES ">  [A-Z][a-z][a-z], ([0-9]?[0-9]) ([A-Z][a-z][a-z]) ([0-9][0-9][0-9][0-9]) ")
  message(FATAL_ERROR "the latest entry of debian/changelog has no date: ${trailer}")
endif()
set(months Jan Feb Mar Apr May Jun Jul Aug Sep Oct Nov Dec)
list(FIND months "${CMAKE_MATCH_2}" month)
if(month EQUAL -1)
  message(FATAL_ERROR "the latest entry of debian/changelog has no month: ${trailer}")
endif()
math(EXPR month "${month} + 1")
math(EXPR day "${CMAKE_MATCH_1}")
set(date "${CMAKE_MATCH_3}")
foreach(part month day)
  if(${part} LESS 10)
    set(${part} "0${${part}}")
  endif()
  string(APPEND date "-${${part}}")
endforeach()

set(expected ".TH TESSARAL-UPLOADER 1 ${date} \"tessaral-uploader ${version}\" \"User Commands\"")
file(STRINGS "${SOURCE_DIR}/docs/tessaral-uploader.1" header REGEX "^\\.TH ")
if(NOT header STREQUAL expected)
  message(FATAL_ERROR "docs/tessaral-uploader.1 has the header\n  ${header}\nwhere the latest "
                      "entry of debian/changelog asks for\n  ${expected}")
endif()
