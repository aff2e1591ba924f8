# Debian packages with CPack (make package; cpack -G DEB in a build tree
# configured with CMAKE_INSTALL_PREFIX=/usr), one per install component:
#   libsarn0     lib   libsarn.so.0 and the service information library
#   libsarn-dev  dev   headers, libsarn.so, CMake and pkg-config files,
#                      the dissector, README, examples and API reference
#   sarn-mdpd    mdpd  the development MDP, its manual page (and unit)
#   sarnctl      ctl   the admin command and its manual page
# dpkg-shlibdeps finds the run-time dependencies of every ELF file; each
# package carries the copyright and changelog Debian's policy asks for.
set(SARN_PACKAGE_MAINTAINER "Sarn developers <sarn-dev@lists.sarn.invalid>")
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME sarn)
set(CPACK_PACKAGE_VENDOR "Sarn developers")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "${SARN_PACKAGE_MAINTAINER}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Sarn task-management runtime")
set(CPACK_STRIP_FILES TRUE)
set(CPACK_PACKAGE_DIRECTORY ${PROJECT_BINARY_DIR}/packages)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL lib dev mdpd ctl)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${SARN_PACKAGE_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_SOURCE sarn)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)

set(CPACK_DEBIAN_LIB_PACKAGE_NAME libsarn0)
set(CPACK_DEBIAN_LIB_PACKAGE_SECTION libs)
# shlibs for the packages built against libsarn0, and the ldconfig trigger.
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY ">=")
set(CPACK_DEBIAN_LIB_PACKAGE_CONTROL_EXTRA ${PROJECT_SOURCE_DIR}/cmake/debian/triggers)
set(CPACK_DEBIAN_LIB_PACKAGE_CONTROL_STRICT_PERMISSION TRUE)
set(CPACK_COMPONENT_LIB_DESCRIPTION "Sarn task-management runtime library
 The shared library that every Sarn server process loads: the link to the
 message dispatch process (MDP) over TCP or TLS, task managers with their
 worker threads, tasks, timers, synchronous exchanges, tracing and
 diagnostics.  Also holds the service information library it loads.")

set(CPACK_DEBIAN_DEV_PACKAGE_NAME libsarn-dev)
set(CPACK_DEBIAN_DEV_PACKAGE_SECTION libdevel)
set(CPACK_DEBIAN_DEV_PACKAGE_DEPENDS "libsarn0 (= ${PROJECT_VERSION}), libace-dev")
set(CPACK_DEBIAN_DEV_PACKAGE_SUGGESTS "snacc, libsnacc-dev, sarn-mdpd, sarnctl")
set(CPACK_COMPONENT_DEV_DESCRIPTION "Sarn task-management runtime: development files
 Headers, the CMake package Sarn (target Sarn::sarn) and sarn.pc for
 building processes against libsarn, the capture dissector for tshark, the
 README, the examples (a CMake project of their own) and the API reference
 in HTML.")

set(CPACK_DEBIAN_MDPD_PACKAGE_NAME sarn-mdpd)
set(CPACK_DEBIAN_MDPD_PACKAGE_SECTION net)
set(CPACK_COMPONENT_MDPD_DESCRIPTION "Sarn development message dispatch process
 A small MDP for developing, testing and demonstrating Sarn processes on
 one machine: it registers processes, routes frames between them over TCP
 or TLS and answers the runtime's MDP queries.")

set(CPACK_DEBIAN_CTL_PACKAGE_NAME sarnctl)
set(CPACK_DEBIAN_CTL_PACKAGE_SECTION admin)
set(CPACK_COMPONENT_CTL_DESCRIPTION "Sarn admin command
 Looks into a running Sarn process through the MDP: whether it is alive,
 its counters (as a table or in the Prometheus text format), its dumps and
 its trace level.")

# Copyright and changelog of each package, under share/doc/<package>.
configure_file(${PROJECT_SOURCE_DIR}/cmake/debian/changelog.in
  ${PROJECT_BINARY_DIR}/debian/changelog @ONLY)
add_custom_command(OUTPUT ${PROJECT_BINARY_DIR}/debian/changelog.gz
  COMMAND sh -c "gzip -9n -c \"$1\" > \"$2\"" sh ${PROJECT_BINARY_DIR}/debian/changelog
    ${PROJECT_BINARY_DIR}/debian/changelog.gz
  DEPENDS ${PROJECT_BINARY_DIR}/debian/changelog
  VERBATIM)
add_custom_target(sarn_debian_changelog ALL DEPENDS ${PROJECT_BINARY_DIR}/debian/changelog.gz)
foreach(comp lib dev mdpd ctl)
  string(TOUPPER ${comp} COMP)
  set(pkg ${CPACK_DEBIAN_${COMP}_PACKAGE_NAME})
  install(FILES ${PROJECT_SOURCE_DIR}/cmake/debian/copyright ${PROJECT_BINARY_DIR}/debian/changelog.gz
    DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/${pkg} COMPONENT ${comp} EXCLUDE_FROM_ALL)
endforeach()

include(CPack)

if(SARN_BUILD_TESTS)
  # make install builds in its own folder without the tests and installs
  # only the build packages (checked on make's plan, nothing is run).
  add_test(NAME MakeInstallScope
    COMMAND sh ${PROJECT_SOURCE_DIR}/scripts/install_scope_check.sh ${PROJECT_SOURCE_DIR})
  set_tests_properties(MakeInstallScope PROPERTIES TIMEOUT 60 LABELS install)
endif()
