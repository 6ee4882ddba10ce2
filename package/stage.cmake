# Run by cpack once the suite is installed into the staging tree, before the package is made:
# brings that tree into the shape Debian asks of a binary package. Everything written here
# depends only on the installed files and on SOURCE_DATE_EPOCH, so that two builds of one
# commit make the same bytes.
set(root ${CPACK_TEMPORARY_INSTALL_DIRECTORY})
set(doc ${root}/usr/share/doc/${CPACK_PACKAGE_NAME})
set(man1 ${root}/usr/share/man/man1)

# /usr/bin/unlink and its manual page belong to an essential package of every Debian system,
# whose files dpkg will not let another package overwrite; the suite's unlink is installed as
# marl-unlink, and its page says so.
if(EXISTS ${root}/usr/bin/unlink)
  file(RENAME ${root}/usr/bin/unlink ${root}/usr/bin/marl-unlink)
endif()
if(EXISTS ${man1}/unlink.1)
  file(READ ${man1}/unlink.1 page)
  # The command's name, wherever the page names the command rather than the system call
  # unlink(2) or a word that merely begins with it. A newline in front lets the first line
  # match like every other.
  string(ASCII 1 syscall)
  string(REPLACE "unlink (2)" "${syscall}" page "\n${page}")
  string(REPLACE "\n.TH UNLINK " "\n.TH MARL-UNLINK " page "${page}")
  string(REGEX REPLACE "([^a-zA-Z_.-])unlink([^a-zA-Z_-])" "\\1marl-unlink\\2" page "${page}")
  string(REPLACE "${syscall}" "unlink (2)" page "${page}")
  set(note [=[
.SH NOTES
This package installs the suite's unlink as
.BR marl-unlink ,
since
.I /usr/bin/unlink
belongs to the base system.
.SH SEE ALSO
]=])
  string(REPLACE "\n.SH SEE ALSO\n" "${note}" page "${page}")
  string(SUBSTRING "${page}" 1 -1 page)
  file(WRITE ${man1}/marl-unlink.1 "${page}")
  file(REMOVE ${man1}/unlink.1)
endif()

# Manual pages are kept compressed; gzip -n leaves out the name and time of the file.
file(GLOB pages ${root}/usr/share/man/man*/*.[0-9])
foreach(page IN LISTS pages)
  execute_process(COMMAND gzip -9n ${page} COMMAND_ERROR_IS_FATAL ANY)
endforeach()

# The copyright notice and the changelog that every Debian package carries.
file(MAKE_DIRECTORY ${doc})
file(COPY_FILE ${CPACK_MARL_PACKAGE_DIR}/copyright ${doc}/copyright)
set(NAME ${CPACK_PACKAGE_NAME})
set(VERSION ${CPACK_PACKAGE_VERSION})
set(MAINTAINER ${CPACK_PACKAGE_CONTACT})
string(TIMESTAMP DATE "%a, %d %b %Y %H:%M:%S +0000" UTC)
configure_file(${CPACK_MARL_PACKAGE_DIR}/changelog.in ${doc}/changelog @ONLY)
execute_process(COMMAND gzip -9n ${doc}/changelog COMMAND_ERROR_IS_FATAL ANY)

# The modes that Debian expects whatever the builder's umask: folders and programs 0755,
# everything else (plug-ins too: shared objects are loaded, not run) 0644.
file(GLOB_RECURSE entries LIST_DIRECTORIES true ${root}/usr/*)
foreach(entry IN LISTS entries ITEMS ${root}/usr)
  file(RELATIVE_PATH path ${root} ${entry})
  if(IS_DIRECTORY ${entry} OR path MATCHES "^usr/bin/[^/]+$")
    file(CHMOD ${entry} PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ
                                    GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
  else()
    file(CHMOD ${entry} PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
  endif()
endforeach()
