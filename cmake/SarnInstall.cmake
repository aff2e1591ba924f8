# cmake --install: the library, public headers, the CMake package Sarn
# (target Sarn::sarn), sarn.pc, sarn-mdpd, sarnctl, the wire dissector and the service information library.
include(CMakePackageConfigHelpers)

install(TARGETS sarn EXPORT SarnTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
  INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(DIRECTORY include/sarn DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
# The service-bus types the public headers use.
install(FILES platform/wyrcommon/wyrcommon_stub.h DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/wyrcommon)
if(TARGET wyrconfig)
  install(TARGETS wyrconfig LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR})
endif()
if(TARGET sarn-mdpd)
  install(TARGETS sarn-mdpd RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
endif()
if(TARGET sarnctl)
  install(TARGETS sarnctl RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
endif()
# The wire dissector for Wireshark and tshark.
install(FILES share/sarn.lua DESTINATION ${CMAKE_INSTALL_DATADIR}/sarn)
# The README and the examples (a standalone CMake project) for users.
install(FILES README.md DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/sarn)
install(DIRECTORY examples/ DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/sarn/examples)

set(SARN_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/Sarn)
install(EXPORT SarnTargets NAMESPACE Sarn:: DESTINATION ${SARN_CMAKE_DIR})
configure_package_config_file(cmake/SarnConfig.cmake.in
  ${PROJECT_BINARY_DIR}/SarnConfig.cmake INSTALL_DESTINATION ${SARN_CMAKE_DIR})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/SarnConfigVersion.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/SarnConfig.cmake ${PROJECT_BINARY_DIR}/SarnConfigVersion.cmake
  cmake/FindACE.cmake cmake/SarnSnacc.cmake DESTINATION ${SARN_CMAKE_DIR})

# sarn.pc finds its prefix relative to itself, so an installed tree can move.
file(RELATIVE_PATH SARN_PC_TO_PREFIX /prefix/${CMAKE_INSTALL_LIBDIR}/pkgconfig /prefix)
configure_file(cmake/sarn.pc.in ${PROJECT_BINARY_DIR}/sarn.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/sarn.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)

# The systemd unit of sarn-mdpd (its ExecStart the installed binary) and an
# example of its options file, /etc/default/sarn-mdpd.
if(TARGET sarn-mdpd)
  set(SARN_SYSTEMD_UNIT_DIR "lib/systemd/system" CACHE STRING
      "Where the systemd unit of sarn-mdpd is installed, under the prefix unless absolute")
  set(SARN_MDPD_EXEC ${CMAKE_INSTALL_FULL_BINDIR}/sarn-mdpd)
  configure_file(share/sarn-mdpd.service ${PROJECT_BINARY_DIR}/share/sarn-mdpd.service @ONLY)
  install(FILES ${PROJECT_BINARY_DIR}/share/sarn-mdpd.service DESTINATION ${SARN_SYSTEMD_UNIT_DIR})
  install(FILES share/sarn-mdpd.default DESTINATION ${CMAKE_INSTALL_DATADIR}/sarn)
endif()
