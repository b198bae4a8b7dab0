# Runs inside `cmake --install`: CMAKE_INSTALL_PREFIX is the prefix given
# there, and file(INSTALL) adds $DESTDIR itself.
if(IS_ABSOLUTE "${ZUB_BINDIR}")
  set(ZUB_INSTALL_BINDIR "${ZUB_BINDIR}")
else()
  set(ZUB_INSTALL_BINDIR "${CMAKE_INSTALL_PREFIX}/${ZUB_BINDIR}")
endif()
if(IS_ABSOLUTE "${ZUB_UNIT_DIR}")
  set(unitDir "${ZUB_UNIT_DIR}")
else()
  set(unitDir "${CMAKE_INSTALL_PREFIX}/${ZUB_UNIT_DIR}")
endif()

file(READ "${ZUB_DIST_DIR}/systemd/sandbox.conf" ZUB_SANDBOX)
string(STRIP "${ZUB_SANDBOX}" ZUB_SANDBOX)
foreach(unit zubserver.service zubserver@.service)
  configure_file("${ZUB_DIST_DIR}/systemd/${unit}.in" "${ZUB_UNIT_STAGE}/${unit}" @ONLY)
  file(INSTALL DESTINATION "${unitDir}" TYPE FILE PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ
       FILES "${ZUB_UNIT_STAGE}/${unit}")
endforeach()
