# The date a build of this source gives everything it dates (the manual page, the Debian
# changelog, the files in BLIPTUNE.ZIP and in the .deb), so that one source makes the same bytes
# on every build: SOURCE_DATE_EPOCH when the environment sets it, as reproducible builds do;
# else the time of the last commit, the release of the version built; else, in a source tree
# without its history, the time CMakeLists.txt was last changed.
#
# Included by the build's scripts; bliptune_source_date(SOURCE_DIR OUT) sets OUT to the date
# in seconds since 1970, and bliptune_format_date(EPOCH FORMAT OUT) writes one in UTC.

function(bliptune_source_date source_dir out_var)
  set(epoch "$ENV{SOURCE_DATE_EPOCH}")
  if(NOT epoch MATCHES "^[0-9]+$")
    if(NOT epoch STREQUAL "")
      message(FATAL_ERROR "SOURCE_DATE_EPOCH=${epoch} is not a number of seconds")
    endif()
    find_program(BLIPTUNE_GIT git)
    set(epoch "")
    if(BLIPTUNE_GIT)
      execute_process(COMMAND ${BLIPTUNE_GIT} -C ${source_dir} log -1 --format=%ct
                      OUTPUT_VARIABLE epoch OUTPUT_STRIP_TRAILING_WHITESPACE
                      RESULT_VARIABLE failed ERROR_QUIET)
      if(failed OR NOT epoch MATCHES "^[0-9]+$")
        set(epoch "")
      endif()
    endif()
    if(epoch STREQUAL "")
      file(TIMESTAMP ${source_dir}/CMakeLists.txt epoch "%s" UTC)
    endif()
  endif()
  set(${out_var} ${epoch} PARENT_SCOPE)
endfunction()

# string(TIMESTAMP) writes the time SOURCE_DATE_EPOCH names where it is set: that is the only
# way CMake formats a time other than now.
function(bliptune_format_date epoch format out_var)
  set(saved "$ENV{SOURCE_DATE_EPOCH}")
  set(ENV{SOURCE_DATE_EPOCH} ${epoch})
  string(TIMESTAMP text "${format}" UTC)
  set(ENV{SOURCE_DATE_EPOCH} "${saved}")
  set(${out_var} "${text}" PARENT_SCOPE)
endfunction()
