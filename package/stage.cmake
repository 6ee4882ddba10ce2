# Run by cpack once the suite is installed into the staging tree, before the package is made:
# brings that tree into the shape Debian asks of a binary package. Everything written here
# depends only on the installed files and on SOURCE_DATE_EPOCH, so that two builds of one
# commit make the same bytes.
set(root ${CPACK_TEMPORARY_INSTALL_DIRECTORY})
set(doc ${root}/usr/share/doc/${CPACK_PACKAGE_NAME})
set(man1 ${root}/usr/share/man/man1)

# /usr/bin/unlink and its manual page belong to an essential package of every Debian system,
# whose files dpkg will not let another package overwrite; the suite's unlink is installed as
# marl-unlink, with its page made for that name.
if(EXISTS ${root}/usr/bin/unlink)
  file(RENAME ${root}/usr/bin/unlink ${root}/usr/bin/marl-unlink)
endif()
if(EXISTS ${man1}/unlink.1)
  include(${CPACK_MARL_SOURCE_DIR}/man/unlink_page.cmake)
  marl_unlink_page(marl-unlink ${man1}/marl-unlink.1)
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
