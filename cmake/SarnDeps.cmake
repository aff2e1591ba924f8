# Third-party dependencies, all Debian packages (see the Makefile's package list).
find_package(PkgConfig REQUIRED)
# ACE's own package files name an include folder that does not exist; use
# plain imported targets instead.
find_path(ACE_INCLUDE_DIR ace/ACE.h REQUIRED)
find_library(ACE_LIBRARY NAMES ACE REQUIRED)
find_library(ACE_SSL_LIBRARY NAMES ACE_SSL REQUIRED)
pkg_check_modules(SPDLOG REQUIRED IMPORTED_TARGET GLOBAL spdlog)
pkg_check_modules(TINYXML2 REQUIRED IMPORTED_TARGET GLOBAL tinyxml2)
find_package(ZLIB REQUIRED)
find_package(OpenSSL REQUIRED)
find_package(Threads REQUIRED)
if(NOT TARGET ACE::ACE)
  add_library(ACE::ACE SHARED IMPORTED GLOBAL)
  set_target_properties(ACE::ACE PROPERTIES IMPORTED_LOCATION "${ACE_LIBRARY}"
    INTERFACE_INCLUDE_DIRECTORIES "${ACE_INCLUDE_DIR}"
    INTERFACE_LINK_LIBRARIES "Threads::Threads;${CMAKE_DL_LIBS};rt")
  add_library(ACE::SSL SHARED IMPORTED GLOBAL)
  set_target_properties(ACE::SSL PROPERTIES IMPORTED_LOCATION "${ACE_SSL_LIBRARY}"
    INTERFACE_LINK_LIBRARIES "ACE::ACE;OpenSSL::SSL;OpenSSL::Crypto")
endif()

# snacc ships no package file.
find_path(SNACC_INCLUDE_DIR asn-incl.h PATH_SUFFIXES snacc/c++ REQUIRED)
find_library(SNACC_LIBRARY NAMES asn1c++ REQUIRED)
if(NOT TARGET Snacc::asn1cxx)
  add_library(Snacc::asn1cxx UNKNOWN IMPORTED GLOBAL)
  set_target_properties(Snacc::asn1cxx PROPERTIES
    IMPORTED_LOCATION "${SNACC_LIBRARY}" INTERFACE_INCLUDE_DIRECTORIES "${SNACC_INCLUDE_DIR}")
endif()
