# Third-party dependencies, all Debian packages (see the Makefile's package list).
find_package(PkgConfig REQUIRED)
list(APPEND CMAKE_MODULE_PATH ${CMAKE_CURRENT_LIST_DIR})
find_package(ACE REQUIRED)
pkg_check_modules(SPDLOG REQUIRED IMPORTED_TARGET GLOBAL spdlog)
pkg_check_modules(TINYXML2 REQUIRED IMPORTED_TARGET GLOBAL tinyxml2)
# The NATS C client: sarn-mdpd's federation of domains.
pkg_check_modules(LIBNATS REQUIRED IMPORTED_TARGET GLOBAL libnats)
find_package(ZLIB REQUIRED)
find_package(OpenSSL REQUIRED)
find_package(Threads REQUIRED)

# snacc (compiler and C++ runtime, Snacc::asn1cxx) and the module rule.
include(${CMAKE_CURRENT_LIST_DIR}/SarnSnacc.cmake)
if(NOT TARGET Snacc::asn1cxx)
  message(FATAL_ERROR "snacc's C++ runtime (libsnacc-dev) is not installed")
endif()
