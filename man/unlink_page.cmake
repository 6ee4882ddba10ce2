# The manual page of the suite's unlink for the name under which the program is installed:
# unlink by `cmake --install` (man/CMakeLists.txt), marl-unlink in the Debian package
# (package/stage.cmake). That name is the page's one definition; unlink.1.in takes its title
# from it and says why only when the program does not go by unlink.
function(marl_unlink_page command output)
  string(TOUPPER "${command}" title)
  configure_file(${CMAKE_CURRENT_FUNCTION_LIST_DIR}/unlink.1.in ${output} @ONLY)
endfunction()
