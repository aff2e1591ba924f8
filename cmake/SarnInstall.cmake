# cmake --install: the library, public headers, the CMake package Sarn
# (target Sarn::sarn), sarn.pc, sarn-mdpd, sarnctl, the wire dissector and the service information library,
# the manual pages and the API reference.  Each file belongs to the
# component of its Debian package (cmake/SarnPackage.cmake): lib (the shared
# libraries), dev (what building against them needs, and the docs), mdpd,
# ctl.
include(CMakePackageConfigHelpers)

install(TARGETS sarn EXPORT SarnTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT lib NAMELINK_COMPONENT dev
  INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(DIRECTORY include/sarn DESTINATION ${CMAKE_INSTALL_INCLUDEDIR} COMPONENT dev)
# The service-bus types the public headers use.
install(FILES platform/wyrcommon/wyrcommon_stub.h DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/wyrcommon
  COMPONENT dev)
if(TARGET wyrconfig)
  # Loaded by its plain name at run time: the plain name goes with the library.
  install(TARGETS wyrconfig LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT lib)
endif()
if(TARGET sarn-mdpd)
  install(TARGETS sarn-mdpd RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT mdpd)
  install(FILES ${PROJECT_BINARY_DIR}/man/sarn-mdpd.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1
    COMPONENT mdpd)
endif()
if(TARGET sarnctl)
  install(TARGETS sarnctl RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT ctl)
  install(FILES ${PROJECT_BINARY_DIR}/man/sarnctl.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1
    COMPONENT ctl)
endif()
# The wire dissector for Wireshark and tshark.
install(FILES share/sarn.lua DESTINATION ${CMAKE_INSTALL_DATADIR}/sarn COMPONENT dev)
# The README, the examples (a standalone CMake project) and, once make docs
# built it, the API reference for users.
install(FILES README.md DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/sarn COMPONENT dev)
# The guides the README links to, at the same relative place.
install(DIRECTORY docs/ DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/sarn/docs COMPONENT dev
  FILES_MATCHING PATTERN "*.md" PATTERN "man" EXCLUDE)
install(DIRECTORY examples/ DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/sarn/examples COMPONENT dev)
install(DIRECTORY ${SARN_DOCS_DIR}/html/ DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/sarn/html
  COMPONENT dev OPTIONAL)

set(SARN_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/Sarn)
install(EXPORT SarnTargets NAMESPACE Sarn:: DESTINATION ${SARN_CMAKE_DIR} COMPONENT dev)
configure_package_config_file(cmake/SarnConfig.cmake.in
  ${PROJECT_BINARY_DIR}/SarnConfig.cmake INSTALL_DESTINATION ${SARN_CMAKE_DIR})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/SarnConfigVersion.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/SarnConfig.cmake ${PROJECT_BINARY_DIR}/SarnConfigVersion.cmake
  cmake/FindACE.cmake cmake/SarnSnacc.cmake DESTINATION ${SARN_CMAKE_DIR} COMPONENT dev)

# sarn.pc finds its prefix relative to itself, so an installed tree can move.
file(RELATIVE_PATH SARN_PC_TO_PREFIX /prefix/${CMAKE_INSTALL_LIBDIR}/pkgconfig /prefix)
configure_file(cmake/sarn.pc.in ${PROJECT_BINARY_DIR}/sarn.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/sarn.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig COMPONENT dev)

# The systemd unit of sarn-mdpd (its ExecStart the installed binary) and an
# example of its options file, /etc/default/sarn-mdpd.
if(TARGET sarn-mdpd)
  set(SARN_SYSTEMD_UNIT_DIR "lib/systemd/system" CACHE STRING
      "Where the systemd unit of sarn-mdpd is installed, under the prefix unless absolute")
  set(SARN_MDPD_EXEC ${CMAKE_INSTALL_FULL_BINDIR}/sarn-mdpd)
  configure_file(share/sarn-mdpd.service ${PROJECT_BINARY_DIR}/share/sarn-mdpd.service @ONLY)
  install(FILES ${PROJECT_BINARY_DIR}/share/sarn-mdpd.service DESTINATION ${SARN_SYSTEMD_UNIT_DIR}
    COMPONENT mdpd)
  install(FILES share/sarn-mdpd.default DESTINATION ${CMAKE_INSTALL_DATADIR}/sarn COMPONENT mdpd)
endif()
