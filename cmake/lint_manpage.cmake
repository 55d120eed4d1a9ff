# Formats the manual page with every groff warning on and fails on any
# diagnostic: cmake -DPAGE=doc/sockmere.1 -P this-file
# Prints a line starting "SKIP: " (the test is then skipped) without groff.
cmake_minimum_required(VERSION 3.20)
if(NOT PAGE)
  message(FATAL_ERROR "usage: cmake -DPAGE=page.1 -P ${CMAKE_CURRENT_LIST_FILE}")
endif()
find_program(GROFF groff)
if(NOT GROFF)
  message("SKIP: groff is not installed (Debian package groff-base)")
  return()
endif()
execute_process(COMMAND ${GROFF} -ww -z -man "${PAGE}"
                RESULT_VARIABLE status
                OUTPUT_VARIABLE out
                ERROR_VARIABLE err)
if(NOT status EQUAL 0 OR NOT out STREQUAL "" OR NOT err STREQUAL "")
  message(FATAL_ERROR "groff -ww -z -man ${PAGE} (status ${status}):\n${out}${err}")
endif()
message(STATUS "groff -ww -z -man ${PAGE}: no warnings")
