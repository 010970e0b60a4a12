# The commit and its date for the version line, read from git when CMake configures, so an
# ordinary build never goes stale on them. The files that move when a commit is made (HEAD and
# its branch) are returned as configure dependencies: a new commit re-runs the configure step,
# which then recompiles only the entry point. Outside a git checkout of this source tree (a
# source tarball, or a tree that merely sits inside another repository) both are "unknown".
#
# Script mode prints "COMMIT DATE" for a source directory, for the tests:
#   cmake -DSOURCE_DIR=DIR -P cmake/version.cmake

function(tarnvale_git_info dir commit_var date_var deps_var)
  set(commit unknown)
  set(date unknown)
  set(deps "")
  find_program(TARNVALE_GIT git)
  if(TARNVALE_GIT)
    execute_process(COMMAND ${TARNVALE_GIT} -C ${dir} rev-parse --show-toplevel
                    OUTPUT_VARIABLE top RESULT_VARIABLE rc
                    OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
    if(rc EQUAL 0)
      file(REAL_PATH "${top}" top)
      file(REAL_PATH "${dir}" real_dir)
    endif()
    if(rc EQUAL 0 AND top STREQUAL real_dir)
      # The commit date in UTC: the same sources give the same line, whoever builds them.
      execute_process(COMMAND ${CMAKE_COMMAND} -E env TZ=UTC
                        ${TARNVALE_GIT} -C ${dir} log -1 --format=%h%n%cd
                        --date=format-local:%Y-%m-%dT%H:%M:%SZ
                      OUTPUT_VARIABLE out RESULT_VARIABLE rc
                      OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
      if(rc EQUAL 0 AND out MATCHES "^([0-9a-f]+)\n(.+)$")
        set(commit ${CMAKE_MATCH_1})
        set(date ${CMAKE_MATCH_2})
      endif()
      execute_process(COMMAND ${TARNVALE_GIT} -C ${dir} symbolic-ref -q HEAD
                      OUTPUT_VARIABLE branch OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
      foreach(ref HEAD ${branch} packed-refs)
        execute_process(COMMAND ${TARNVALE_GIT} -C ${dir} rev-parse --git-path ${ref}
                        OUTPUT_VARIABLE path OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
        if(path)
          get_filename_component(path "${path}" ABSOLUTE BASE_DIR "${dir}")
          # Only files that exist: a missing one would make every build re-run the configure.
          if(EXISTS "${path}")
            list(APPEND deps "${path}")
          endif()
        endif()
      endforeach()
    endif()
  endif()
  set(${commit_var} ${commit} PARENT_SCOPE)
  set(${date_var} ${date} PARENT_SCOPE)
  set(${deps_var} "${deps}" PARENT_SCOPE)
endfunction()

if(CMAKE_SCRIPT_MODE_FILE STREQUAL CMAKE_CURRENT_LIST_FILE)
  tarnvale_git_info("${SOURCE_DIR}" commit date deps)
  execute_process(COMMAND ${CMAKE_COMMAND} -E echo "${commit} ${date}")
endif()
