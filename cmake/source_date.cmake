# The time of every entry in the package's archives, for packages that are the same wherever made.
# Read by cpack before it builds a package (CPACK_PROJECT_CONFIG_FILE). The
# package's archives carry SOURCE_DATE_EPOCH as the time of every entry; when
# it is not set, it is taken from the last commit, so that two builds of one
# commit give the same bytes wherever they are made.
if(NOT DEFINED ENV{SOURCE_DATE_EPOCH})
  execute_process(
    COMMAND git -C "${CPACK_TESSARAL_SOURCE_DIR}" log -1 --format=%ct
    OUTPUT_VARIABLE commit_time
    OUTPUT_STRIP_TRAILING_WHITESPACE
    RESULT_VARIABLE git_status
    ERROR_QUIET)
  if(git_status EQUAL 0 AND commit_time MATCHES "^[0-9]+$")
    set(ENV{SOURCE_DATE_EPOCH} "${commit_time}")
  else()
    message(WARNING "SOURCE_DATE_EPOCH is not set and no commit date was found in "
                    "${CPACK_TESSARAL_SOURCE_DIR}: the package carries the time of this build")
  endif()
endif()
