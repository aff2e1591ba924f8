# cmake -DSARN_SOURCE_DIR=<tree> -P SarnIncludeStack.cmake
#
# The rooms of src/ form one stack, lowest first.  A file of a room may
# include its own room and the rooms below it, never one above; the platform
# stand-ins include no room of src/; no file reaches another folder with
# "../".  Fails with the offending lines.
set(rooms support frame link runtime taskmgr task services calendar)

set(errors "")
file(GLOB_RECURSE files ${SARN_SOURCE_DIR}/src/*.h ${SARN_SOURCE_DIR}/src/*.cpp
  ${SARN_SOURCE_DIR}/platform/*.h ${SARN_SOURCE_DIR}/platform/*.cpp
  ${SARN_SOURCE_DIR}/tools/*.h ${SARN_SOURCE_DIR}/tools/*.cpp
  ${SARN_SOURCE_DIR}/tests/*.h ${SARN_SOURCE_DIR}/tests/*.cpp
  ${SARN_SOURCE_DIR}/bench/*.h ${SARN_SOURCE_DIR}/bench/*.cpp)
foreach(f IN LISTS files)
  file(RELATIVE_PATH rel ${SARN_SOURCE_DIR} ${f})
  file(STRINGS ${f} includes REGEX "^[ \t]*#[ \t]*include[ \t]*[\"<]")
  set(level -1)
  if(rel MATCHES "^src/([a-z_]+)/")
    list(FIND rooms ${CMAKE_MATCH_1} level)
  endif()
  set(platform_product FALSE)
  if(rel MATCHES "^platform/" AND NOT rel MATCHES "_test\\.cpp$")
    set(platform_product TRUE)
  endif()
  foreach(line IN LISTS includes)
    if(line MATCHES "[\"<]\\.\\./")
      string(APPEND errors "  ${rel}: ${line}  (no ../ includes)\n")
    endif()
    if(NOT line MATCHES "[\"<]([a-z_]+)/")
      continue()
    endif()
    list(FIND rooms ${CMAKE_MATCH_1} target)
    if(target LESS 0)
      continue()
    endif()
    if(level GREATER_EQUAL 0 AND target GREATER level)
      string(APPEND errors "  ${rel}: ${line}  (runs up the stack)\n")
    elseif(platform_product)
      string(APPEND errors "  ${rel}: ${line}  (platform includes no room of src/)\n")
    endif()
  endforeach()
endforeach()
if(errors)
  list(JOIN rooms " < " stack)
  message(FATAL_ERROR "Includes against the stack of rooms (${stack}):\n${errors}")
endif()
