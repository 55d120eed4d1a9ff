# Fails when a .cc file under src/, tests/ or bench/ is named in no source
# list of cmake/sources.cmake (it would never be built), or a list names a
# file that is not there.
#   cmake -DROOT=source-dir -DLISTED=file -P this-file
# LISTED holds the listed files, relative to ROOT, one a line.
cmake_minimum_required(VERSION 3.20)
if(NOT ROOT OR NOT LISTED)
  message(FATAL_ERROR "usage: cmake -DROOT=dir -DLISTED=file -P ${CMAKE_CURRENT_LIST_FILE}")
endif()

file(STRINGS "${LISTED}" listed)
file(GLOB_RECURSE present LIST_DIRECTORIES false RELATIVE "${ROOT}"
     "${ROOT}/src/*.cc" "${ROOT}/tests/*.cc" "${ROOT}/bench/*.cc")
set(errors "")
foreach(file IN LISTS present)
  if(NOT file IN_LIST listed)
    list(APPEND errors "${file} is in no source list of cmake/sources.cmake")
  endif()
endforeach()
foreach(file IN LISTS listed)
  if(NOT EXISTS "${ROOT}/${file}")
    list(APPEND errors "${file} is listed in cmake/sources.cmake but missing")
  endif()
endforeach()
if(errors)
  list(JOIN errors "\n  " text)
  message(FATAL_ERROR "source lists and tree disagree:\n  ${text}")
endif()
list(LENGTH present n)
message(STATUS "all ${n} source files are listed")
