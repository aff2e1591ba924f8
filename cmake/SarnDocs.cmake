# The API reference (target docs: Doxygen HTML from the public headers into
# <build>/docs/html, failing on any warning) and the manual pages (gzipped
# into <build>/man, part of every build).  cmake --install puts them under
# share/doc/sarn/html and share/man/man1; the reference only once built.
set(SARN_DOCS_DIR ${PROJECT_BINARY_DIR}/docs)
find_program(SARN_DOXYGEN doxygen)
if(SARN_DOXYGEN)
  configure_file(${PROJECT_SOURCE_DIR}/docs/Doxyfile.in ${SARN_DOCS_DIR}/Doxyfile @ONLY)
  file(GLOB SARN_PUBLIC_HEADERS CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/include/sarn/*.h)
  # The stamp is written only when doxygen succeeded, so that a failed run
  # is run again by the next build.
  add_custom_command(OUTPUT ${SARN_DOCS_DIR}/doxygen.stamp
    COMMAND ${CMAKE_COMMAND} -E rm -rf ${SARN_DOCS_DIR}/html ${SARN_DOCS_DIR}/doxygen.stamp
    COMMAND ${SARN_DOXYGEN} ${SARN_DOCS_DIR}/Doxyfile
    COMMAND ${CMAKE_COMMAND} -E touch ${SARN_DOCS_DIR}/doxygen.stamp
    DEPENDS ${SARN_PUBLIC_HEADERS} ${SARN_DOCS_DIR}/Doxyfile
      ${PROJECT_SOURCE_DIR}/docs/doxygen-filter.awk ${PROJECT_SOURCE_DIR}/docs/api.md
    COMMENT "API reference into ${SARN_DOCS_DIR}/html"
    VERBATIM)
  add_custom_target(docs DEPENDS ${SARN_DOCS_DIR}/doxygen.stamp)
else()
  add_custom_target(docs
    COMMAND ${CMAKE_COMMAND} -E echo "docs: doxygen is not installed (make deps-build installs it)"
    COMMAND ${CMAKE_COMMAND} -E false)
endif()

set(SARN_MAN_PAGES sarn-mdpd sarnctl)
set(SARN_MAN_GZ)
foreach(page IN LISTS SARN_MAN_PAGES)
  set(src ${PROJECT_SOURCE_DIR}/docs/man/${page}.1)
  set(gz ${PROJECT_BINARY_DIR}/man/${page}.1.gz)
  add_custom_command(OUTPUT ${gz}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${PROJECT_BINARY_DIR}/man
    COMMAND sh -c "gzip -9n -c \"$1\" > \"$2\"" sh ${src} ${gz}
    DEPENDS ${src}
    VERBATIM)
  list(APPEND SARN_MAN_GZ ${gz})
endforeach()
add_custom_target(sarn_man_pages ALL DEPENDS ${SARN_MAN_GZ})

if(SARN_BUILD_TESTS AND TARGET sarn-mdpd AND TARGET sarnctl)
  # The pages render without a warning and describe every option of the
  # programs' --help.
  add_test(NAME ManPages
    COMMAND sh ${PROJECT_SOURCE_DIR}/scripts/man_check.sh ${PROJECT_SOURCE_DIR}/docs/man
      $<TARGET_FILE:sarn-mdpd> $<TARGET_FILE:sarnctl>)
  set_tests_properties(ManPages PROPERTIES TIMEOUT 120 LABELS docs)
  if(SARN_DOXYGEN)
    # The reference builds without a warning, and a fault in a header comment
    # fails it.
    add_test(NAME DocsReference
      COMMAND sh ${PROJECT_SOURCE_DIR}/scripts/docs_check.sh ${SARN_DOCS_DIR}/Doxyfile)
    set_tests_properties(DocsReference PROPERTIES TIMEOUT 300 LABELS docs)
  endif()
endif()
