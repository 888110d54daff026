# Run by `cmake --install` and by CPack: writes the systemd units for the prefix
# of this installation, so that they start the binary where it was put.
# Set by the install code before this script: VORL_UNIT_SOURCES (the *.in
# templates), VORL_UNIT_WORK (a directory of the build tree), VORL_BINDIR.
if(IS_ABSOLUTE "${VORL_BINDIR}")
  set(CMAKE_INSTALL_FULL_BINDIR "${VORL_BINDIR}")
else()
  set(CMAKE_INSTALL_FULL_BINDIR "${CMAKE_INSTALL_PREFIX}/${VORL_BINDIR}")
endif()
string(MD5 prefix_key "${CMAKE_INSTALL_FULL_BINDIR}")
set(units)
foreach(template IN LISTS VORL_UNIT_SOURCES)
  get_filename_component(name "${template}" NAME)
  string(REGEX REPLACE "\\.in$" "" name "${name}")
  configure_file("${template}" "${VORL_UNIT_WORK}/${prefix_key}/${name}" @ONLY)
  list(APPEND units "${VORL_UNIT_WORK}/${prefix_key}/${name}")
endforeach()
file(INSTALL DESTINATION "${CMAKE_INSTALL_PREFIX}/lib/systemd/system" TYPE FILE FILES ${units})
