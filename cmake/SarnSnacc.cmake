# sarn_add_asn1_module(<target> <module.asn1>...)
#
# Compiles ASN.1 modules with the snacc compiler (C++ output) at build time
# into a static library of the generated value classes, linked against
# snacc's C++ runtime.  The generated <module>.h lies in the library's
# include folder; a source includes <asn-incl.h> before it.  Nothing
# generated is written into the source tree.
#
# Installed with Sarn: a consumer that calls find_package(Sarn) has the
# function too.
# A consumer of the installed package that compiles no module needs no
# compiler: only the function fails without it.
find_program(SNACC_EXECUTABLE snacc)
find_file(SNACC_USEFUL_TYPES asn-useful.asn1 PATH_SUFFIXES snacc/asn1)
# snacc's C++ runtime, which ships no package file.
if(NOT TARGET Snacc::asn1cxx)
  find_path(SNACC_INCLUDE_DIR asn-incl.h PATH_SUFFIXES snacc/c++)
  find_library(SNACC_LIBRARY NAMES asn1c++)
  if(SNACC_INCLUDE_DIR AND SNACC_LIBRARY)
    add_library(Snacc::asn1cxx UNKNOWN IMPORTED GLOBAL)
    set_target_properties(Snacc::asn1cxx PROPERTIES
      IMPORTED_LOCATION "${SNACC_LIBRARY}" INTERFACE_INCLUDE_DIRECTORIES "${SNACC_INCLUDE_DIR}")
  endif()
endif()

function(sarn_add_asn1_module target)
  if(NOT SNACC_EXECUTABLE OR NOT SNACC_USEFUL_TYPES)
    message(FATAL_ERROR "sarn_add_asn1_module(${target}): the snacc compiler is not installed")
  endif()
  if(NOT TARGET Snacc::asn1cxx)
    message(FATAL_ERROR "sarn_add_asn1_module(${target}): snacc's C++ runtime (libsnacc-dev) "
      "is not installed")
  endif()
  if(NOT ARGN)
    message(FATAL_ERROR "sarn_add_asn1_module(${target}): no ASN.1 module given")
  endif()
  set(outdir ${CMAKE_CURRENT_BINARY_DIR}/${target}_asn1)
  file(MAKE_DIRECTORY ${outdir})
  set(srcs)
  foreach(asn IN LISTS ARGN)
    get_filename_component(abs ${asn} ABSOLUTE)
    get_filename_component(base ${asn} NAME_WE)
    # snacc writes <base>.C and <base>.h into its working folder.
    add_custom_command(
      OUTPUT ${outdir}/${base}.cpp ${outdir}/${base}.h
      COMMAND ${SNACC_EXECUTABLE} -C -u ${SNACC_USEFUL_TYPES} ${abs}
      COMMAND ${CMAKE_COMMAND} -E rename ${base}.C ${base}.cpp
      DEPENDS ${abs}
      WORKING_DIRECTORY ${outdir}
      COMMENT "snacc: ${asn}"
      VERBATIM)
    list(APPEND srcs ${outdir}/${base}.cpp)
  endforeach()
  add_library(${target} STATIC ${srcs})
  target_include_directories(${target} PUBLIC ${outdir})
  target_link_libraries(${target} PUBLIC Snacc::asn1cxx)
  # Generated code: its warnings are not ours to fix.
  target_compile_options(${target} PRIVATE -w)
  set_target_properties(${target} PROPERTIES POSITION_INDEPENDENT_CODE ON)
endfunction()
