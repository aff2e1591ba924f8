# FindACE: ACE's headers and library as the imported target ACE::ACE.
# ACE's own package files name an include folder that does not exist, so
# this module finds the header and the library itself.  Used by the build
# and installed with the Sarn package, whose public headers include ACE.
find_path(ACE_INCLUDE_DIR ace/ACE.h)
find_library(ACE_LIBRARY NAMES ACE)
include(FindPackageHandleStandardArgs)
find_package_handle_standard_args(ACE REQUIRED_VARS ACE_LIBRARY ACE_INCLUDE_DIR)
if(ACE_FOUND AND NOT TARGET ACE::ACE)
  find_package(Threads REQUIRED)
  add_library(ACE::ACE SHARED IMPORTED GLOBAL)
  set_target_properties(ACE::ACE PROPERTIES IMPORTED_LOCATION "${ACE_LIBRARY}"
    INTERFACE_INCLUDE_DIRECTORIES "${ACE_INCLUDE_DIR}"
    INTERFACE_LINK_LIBRARIES "Threads::Threads;${CMAKE_DL_LIBS};rt")
endif()
mark_as_advanced(ACE_INCLUDE_DIR ACE_LIBRARY)
