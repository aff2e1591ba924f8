# sarn_module(<target> DIRS <dir>... [DEPS <lib>...] [TEST_DEPS <lib>...]
#             [TEST_ENV <VAR=value>...])
#
# One module: every .cpp in the folders but the *_test.cpp files becomes a
# static, position-independent library.  The *_test.cpp files of each folder
# become one GoogleTest executable, sarn_<folder>_test, registered with CTest.
# Adding a file to a folder needs no edit here.  TEST_ENV is set in the
# environment of each of the module's tests.
function(sarn_module target)
  cmake_parse_arguments(M "" "" "DIRS;DEPS;TEST_DEPS;TEST_ENV" ${ARGN})
  set(srcs)
  foreach(dir IN LISTS M_DIRS)
    file(GLOB dir_srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/${dir}/*.cpp)
    list(FILTER dir_srcs EXCLUDE REGEX "_test\\.cpp$")
    list(APPEND srcs ${dir_srcs})
  endforeach()
  if(NOT srcs)
    # A folder whose first source has not been written yet.
    set(srcs ${PROJECT_SOURCE_DIR}/cmake/empty.cpp)
  endif()
  add_library(${target} STATIC ${srcs})
  target_include_directories(${target} PUBLIC
    ${PROJECT_SOURCE_DIR}/include ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR}/platform)
  target_link_libraries(${target} PUBLIC ${M_DEPS})
  if(NOT SARN_BUILD_TESTS)
    return()
  endif()
  foreach(dir IN LISTS M_DIRS)
    file(GLOB tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/${dir}/*_test.cpp)
    if(tests)
      get_filename_component(name ${dir} NAME)
      add_executable(sarn_${name}_test ${tests})
      target_link_libraries(sarn_${name}_test PRIVATE ${target} ${M_TEST_DEPS} sarn_testutil GTest::gtest_main)
      set(env)
      if(M_TEST_ENV)
        set(env ENVIRONMENT "${M_TEST_ENV}")
      endif()
      gtest_discover_tests(sarn_${name}_test DISCOVERY_MODE PRE_TEST
        PROPERTIES TIMEOUT 300 LABELS ${name} ${env})
    endif()
  endforeach()
endfunction()
