# Installs the build tree into a scratch prefix and checks that exactly the
# program and its manual page arrive, where a user looks for them.
#   cmake -DBUILD=build -DPREFIX=dir -DPAGE=doc/sockmere.1 -DBINDIR=bin
#         -DMANDIR=share/man -P this-file
# PREFIX is emptied first and removed at the end when all is well.
cmake_minimum_required(VERSION 3.20)
foreach(var BUILD PREFIX PAGE BINDIR MANDIR)
  if(NOT ${var})
    message(FATAL_ERROR "${var} is not set")
  endif()
endforeach()

file(REMOVE_RECURSE "${PREFIX}")
execute_process(COMMAND ${CMAKE_COMMAND} --install "${BUILD}" --prefix "${PREFIX}"
                RESULT_VARIABLE status
                OUTPUT_VARIABLE out
                ERROR_VARIABLE err)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "cmake --install failed (${status}):\n${out}${err}")
endif()

set(bin "${PREFIX}/${BINDIR}/sockmere")
set(man "${PREFIX}/${MANDIR}/man1/sockmere.1")
if(NOT EXISTS "${bin}" OR IS_DIRECTORY "${bin}")
  message(FATAL_ERROR "missing ${bin}")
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
if(NOT EXISTS "${man}")
  message(FATAL_ERROR "missing ${man}")
endif()
file(SHA256 "${man}" got)
file(SHA256 "${PAGE}" want)
if(NOT got STREQUAL want)
  message(FATAL_ERROR "${man} differs from ${PAGE}")
endif()

file(GLOB_RECURSE installed LIST_DIRECTORIES false RELATIVE "${PREFIX}" "${PREFIX}/*")
list(SORT installed)
set(expected "${BINDIR}/sockmere" "${MANDIR}/man1/sockmere.1")
list(SORT expected)
if(NOT installed STREQUAL expected)
  message(FATAL_ERROR "installed files: ${installed}\nexpected exactly: ${expected}")
endif()
file(REMOVE_RECURSE "${PREFIX}")
message(STATUS "installed ${expected}")
