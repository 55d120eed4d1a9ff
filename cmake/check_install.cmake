# Installs the build tree into a scratch prefix and checks that exactly the
# program, its compressed manual page, the copyright file and the compressed
# changelog arrive, where a user and Debian's tools look for them:
#   cmake -DBUILD=build -DPREFIX=dir -DSOURCE=. -DVERSION=x.y.z -P this-file
# The places and the copyright file are fixed texts here and in
# tests/install/copyright, not worked out the way the install rules work them
# out. PREFIX is emptied first and removed at the end when all is well.
cmake_minimum_required(VERSION 3.20)
foreach(var BUILD PREFIX SOURCE VERSION)
  if(NOT ${var})
    message(FATAL_ERROR "${var} is not set")
  endif()
endforeach()
find_program(GZIP gzip REQUIRED)

file(REMOVE_RECURSE "${PREFIX}")
execute_process(COMMAND ${CMAKE_COMMAND} --install "${BUILD}" --prefix "${PREFIX}"
                RESULT_VARIABLE status
                OUTPUT_VARIABLE out
                ERROR_VARIABLE err)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "cmake --install failed (${status}):\n${out}${err}")
endif()

set(bin "${PREFIX}/bin/sockmere")
set(man "${PREFIX}/share/man/man1/sockmere.1.gz")
set(copyright "${PREFIX}/share/doc/sockmere/copyright")
set(changelog "${PREFIX}/share/doc/sockmere/changelog.gz")

file(GLOB_RECURSE installed LIST_DIRECTORIES false RELATIVE "${PREFIX}" "${PREFIX}/*")
list(SORT installed)
set(expected bin/sockmere share/doc/sockmere/changelog.gz share/doc/sockmere/copyright
             share/man/man1/sockmere.1.gz)
if(NOT installed STREQUAL expected)
  message(FATAL_ERROR "installed files: ${installed}\nexpected exactly: ${expected}")
endif()

# The program runs and finds every library it needs.
if(IS_DIRECTORY "${bin}")
  message(FATAL_ERROR "${bin} is a directory")
endif()
file(GET_RUNTIME_DEPENDENCIES EXECUTABLES "${bin}" RESOLVED_DEPENDENCIES_VAR deps
     UNRESOLVED_DEPENDENCIES_VAR missing)
if(missing)
  message(FATAL_ERROR "${bin} needs libraries that are not found: ${missing}")
endif()
execute_process(COMMAND "${bin}" -h RESULT_VARIABLE status OUTPUT_QUIET ERROR_QUIET
                TIMEOUT 20)
if(NOT status MATCHES "^[0-9]+$")
  message(FATAL_ERROR "${bin} does not run: ${status}")
endif()

# A compressed file holds exactly its source, compressed with no file name
# or time stamp in its header (gzip -n: the same bytes from every build).
function(check_gzip gz source)
  file(READ "${gz}" head LIMIT 8 HEX)
  # Magic 1f8b, method 08, flags without FNAME (08), a zero time stamp.
  if(NOT head MATCHES "^1f8b08(..)00000000$")
    message(FATAL_ERROR "${gz} is not gzip data without a time stamp: ${head}")
  endif()
  math(EXPR fname "0x${CMAKE_MATCH_1} & 8")
  if(NOT fname EQUAL 0)
    message(FATAL_ERROR "${gz} carries a file name")
  endif()
  execute_process(COMMAND ${GZIP} -dc "${gz}" OUTPUT_VARIABLE got RESULT_VARIABLE status)
  file(READ "${source}" want)
  if(NOT status EQUAL 0 OR NOT got STREQUAL want)
    message(FATAL_ERROR "${gz} does not hold ${source} (gzip status ${status})")
  endif()
endfunction()
check_gzip("${man}" "${SOURCE}/doc/sockmere.1")
check_gzip("${changelog}" "${SOURCE}/doc/changelog")

# The changelog's latest entry is the version built.
file(STRINGS "${SOURCE}/doc/changelog" first LIMIT_COUNT 1)
if(NOT first MATCHES "^sockmere \\(${VERSION}\\) ")
  message(FATAL_ERROR "doc/changelog starts with \"${first}\", not the version ${VERSION}")
endif()

# The copyright file: Debian's machine-readable format, one paragraph for
# every file with the licence of LICENSE, byte for byte as expected.
file(READ "${copyright}" text)
file(READ "${SOURCE}/tests/install/copyright" want)
if(NOT text STREQUAL want)
  message(FATAL_ERROR "${copyright} differs from tests/install/copyright:\n${text}")
endif()

file(REMOVE_RECURSE "${PREFIX}")
message(STATUS "installed ${expected}")
