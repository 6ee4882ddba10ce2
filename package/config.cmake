# Read by cpack before it makes the package: the settings that belong to the moment of
# packaging rather than to the configuration of the tree.

# Every time stamp in the package is the time of the commit that it is built from, unless the
# builder chose one; two builds of one commit then give the same bytes.
if(NOT DEFINED ENV{SOURCE_DATE_EPOCH})
  execute_process(COMMAND git -C ${CPACK_MARL_SOURCE_DIR} log -1 --format=%ct
                  OUTPUT_VARIABLE commit_time OUTPUT_STRIP_TRAILING_WHITESPACE
                  RESULT_VARIABLE git_status ERROR_QUIET)
  if(NOT git_status EQUAL 0 OR NOT commit_time MATCHES "^[0-9]+$")
    message(FATAL_ERROR "marl package: no commit to take the package's time from; "
                        "set SOURCE_DATE_EPOCH")
  endif()
  set(ENV{SOURCE_DATE_EPOCH} ${commit_time})
endif()

# dpkg-shlibdeps turns the libraries that the programs link into the package's dependencies.
# Without it CPack would quietly leave them out, so it is required here. It looks for those
# libraries in the folders of the architecture it is told the package is for: the i386 C
# library of Debian's i386 port (libc6:i386), not the multilib copy of an amd64 system.
find_program(MARL_SHLIBDEPS dpkg-shlibdeps)
if(NOT MARL_SHLIBDEPS)
  message(FATAL_ERROR "marl package: dpkg-shlibdeps is missing (Debian's dpkg-dev)")
endif()
set(ENV{DEB_HOST_ARCH} ${CPACK_DEBIAN_PACKAGE_ARCHITECTURE})
