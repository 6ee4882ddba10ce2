# The Debian binary package of the suite: `cmake --build build --target package` (or
# `cpack --config build/CPackConfig.cmake`) makes build/marl_VERSION_ARCH.deb. CPack installs
# the tree with the prefix /usr into a staging folder, exactly as `cmake --install` does, and
# stage.cmake then turns that tree into what Debian expects of a package (compressed manual
# pages, copyright and changelog, the suite's unlink under a name of its own). The package's
# dependencies come from dpkg-shlibdeps, over what the programs link.

# File names compiled into the code (debugging information, __FILE__) are written relative to
# the tree, so that no program's bytes depend on the folders the tree was checked out and built
# in, and two builds of one commit make the same package. Of two matching maps the later wins,
# so a build folder inside the source tree is mapped as a build folder. The sanitizer, thread
# and fuzz builds, which are not packaged, keep absolute names for their reports.
if(NOT MARL_SANITIZE AND NOT MARL_TSAN AND NOT MARL_FUZZ)
  add_compile_options(-ffile-prefix-map=${PROJECT_SOURCE_DIR}=.
                      -ffile-prefix-map=${PROJECT_BINARY_DIR}=build)
endif()

# The Debian name of the architecture that this tree builds for. dpkg names the machine's own;
# the 32-bit build on an x86_64 machine (cmake/i386.cmake) makes i386 code.
find_program(MARL_DPKG dpkg)
set(deb_architecture "")
if(MARL_DPKG)
  execute_process(COMMAND ${MARL_DPKG} --print-architecture
                  OUTPUT_VARIABLE deb_architecture OUTPUT_STRIP_TRAILING_WHITESPACE)
endif()
if(deb_architecture STREQUAL "amd64" AND CMAKE_SIZEOF_VOID_P EQUAL 4)
  set(deb_architecture i386)
endif()
set(MARL_DEB_ARCHITECTURE "${deb_architecture}" CACHE STRING
    "Debian architecture of the package (default: that of the code this tree builds)")

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME marl)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "The Marl developers")
set(CPACK_PACKAGE_CONTACT "The Marl developers <marl-bugs@example.org>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "MD5 digests, System V IPC tools and packet-filter plug-ins")
set(CPACK_PACKAGE_DESCRIPTION [=[
A suite of small command-line tools and packet-filter plug-ins:
 - hashvet prints the MD5 digests of files, standard input or strings,
   and verifies the files named in such a list;
 - marl-unlink removes exactly one directory entry with the unlink system
   call (the suite's unlink, renamed so as not to clash with the system's own);
 - ipcview reports the System V IPC facilities of the running kernel;
 - ipcpurge removes System V IPC resources by kind and identifier;
 - pfrule drives the packet-filter plug-ins: the tcp and udp matches, the
   dscp match, and the DSCP and REJECT targets.
]=])
# The staging tree is installed with DESTDIR and the prefix /usr, so that a destination given
# as an absolute path (the message catalogues' folder) lands in the package, not on this machine.
set(CPACK_SET_DESTDIR ON)
set(CPACK_INSTALL_PREFIX /usr)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
# Packages carry no debugging information; without it, no build folder is left in the bytes.
set(CPACK_STRIP_FILES ON)
set(CPACK_PRE_BUILD_SCRIPTS ${CMAKE_CURRENT_LIST_DIR}/stage.cmake)
set(CPACK_PROJECT_CONFIG_FILE ${CMAKE_CURRENT_LIST_DIR}/config.cmake)
set(CPACK_PACKAGE_DIRECTORY ${PROJECT_BINARY_DIR})

set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE ${MARL_DEB_ARCHITECTURE})
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)

# For the scripts that CPack runs: where the sources and the packaging texts are.
set(CPACK_MARL_SOURCE_DIR ${PROJECT_SOURCE_DIR})
set(CPACK_MARL_PACKAGE_DIR ${CMAKE_CURRENT_LIST_DIR})

include(CPack)
