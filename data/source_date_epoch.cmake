# Read by cpack before it builds the packages: every time stamp in them is
# the last commit's date, so two builds of one commit give the same bytes.
# A SOURCE_DATE_EPOCH already in the environment is kept.
if(NOT DEFINED ENV{SOURCE_DATE_EPOCH})
  execute_process(
    COMMAND git -c safe.directory=${CPACK_TAMSO_SOURCE_DIR}
      -C ${CPACK_TAMSO_SOURCE_DIR} log -1 --format=%ct
    OUTPUT_VARIABLE commit_time OUTPUT_STRIP_TRAILING_WHITESPACE
    RESULT_VARIABLE status ERROR_QUIET)
  if(status EQUAL 0 AND commit_time MATCHES "^[0-9]+$")
    set(ENV{SOURCE_DATE_EPOCH} ${commit_time})
  else()
    message(WARNING "no git commit in ${CPACK_TAMSO_SOURCE_DIR}: "
      "the packages carry today's time stamps (set SOURCE_DATE_EPOCH to fix them)")
  endif()
endif()
