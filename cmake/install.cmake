# Installing the program like any other command: the binary in bin/, the
# manual page compressed in share/man/man1/, the copyright file and the
# changelog in share/doc/sockmere/, and a Debian package built by CPack.
include(GNUInstallDirs)

# The copyright file in Debian's machine-readable format, its licence text
# taken from LICENSE.
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
             ${CMAKE_CURRENT_SOURCE_DIR}/LICENSE)
file(READ ${CMAKE_CURRENT_SOURCE_DIR}/LICENSE licence)
if(NOT licence MATCHES "Copyright \\(c\\) ([^\n]+)\n+(Permission is hereby granted.*[^\n])\n*$")
  message(FATAL_ERROR "LICENSE: no copyright line followed by the MIT licence text")
endif()
set(holders "${CMAKE_MATCH_1}")
string(REGEX REPLACE "\n\n+" "\n.\n" body "${CMAKE_MATCH_2}")
string(REPLACE "\n" "\n " body "${body}")
file(WRITE ${CMAKE_CURRENT_BINARY_DIR}/doc/copyright
"Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/
Upstream-Name: ${PROJECT_NAME}

Files: *
Copyright: ${holders}
License: Expat
 ${body}
")

# The manual page and the changelog, compressed as Debian wants them: the
# highest level, and no name or time stamp inside (gzip -9n).
find_program(SOCKMERE_GZIP gzip REQUIRED)
set(compressed "")
foreach(file sockmere.1 changelog)
  set(out ${CMAKE_CURRENT_BINARY_DIR}/doc/${file}.gz)
  add_custom_command(
    OUTPUT ${out}
    COMMAND ${CMAKE_COMMAND} -E copy ${CMAKE_CURRENT_SOURCE_DIR}/doc/${file}
            ${CMAKE_CURRENT_BINARY_DIR}/doc/${file}
    COMMAND ${SOCKMERE_GZIP} -9nf ${CMAKE_CURRENT_BINARY_DIR}/doc/${file}
    DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/doc/${file}
    COMMENT "Compressing doc/${file}"
    VERBATIM)
  list(APPEND compressed ${out})
endforeach()
add_custom_target(compressed_docs ALL DEPENDS ${compressed})

install(TARGETS sockmere RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/doc/sockmere.1.gz
        DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/doc/copyright
              ${CMAKE_CURRENT_BINARY_DIR}/doc/changelog.gz
        DESTINATION ${CMAKE_INSTALL_DOCDIR})

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME sockmere)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "sockmere")
set(CPACK_PACKAGE_CONTACT "sockmere maintainers <maintainers@sockmere.invalid>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
    "network pipe joining standard input and output to a TCP or UDP socket")
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
    "sockmere joins its standard input and output to one TCP or UDP socket
over IPv4. In connect mode it is a plain network client on one port and a
port scanner over lists and ranges of ports; in listen mode it waits for
one peer, optionally checked against a host and port, and can listen
again after each connection. Options add line pacing, an idle time-out,
telnet refusal, colour rendering and a hex dump of the received data.")
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${CPACK_PACKAGE_CONTACT}")
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
include(CPack)

if(SOCKMERE_TESTS)
  # Every option letter of the program's option string has an entry in the
  # manual page, with an argument exactly when the letter takes one.
  add_test(NAME manpage_options
           COMMAND ${CMAKE_COMMAND}
                   -DSOURCE=${CMAKE_CURRENT_SOURCE_DIR}/src/driver/cmdline.cc
                   -DTABLE=${CMAKE_CURRENT_SOURCE_DIR}/src/run/options.h
                   -DPAGE=${CMAKE_CURRENT_SOURCE_DIR}/doc/sockmere.1
                   -P ${CMAKE_CURRENT_SOURCE_DIR}/cmake/check_manpage_options.cmake)
  set_tests_properties(manpage_options PROPERTIES SKIP_REGULAR_EXPRESSION "SKIP: ")

  # The page formats without a single warning.
  add_test(NAME manpage_lint
           COMMAND ${CMAKE_COMMAND}
                   -DPAGE=${CMAKE_CURRENT_SOURCE_DIR}/doc/sockmere.1
                   -P ${CMAKE_CURRENT_SOURCE_DIR}/cmake/lint_manpage.cmake)
  set_tests_properties(manpage_lint PROPERTIES SKIP_REGULAR_EXPRESSION "SKIP: ")

  # The install rules put exactly the program, its page, the copyright file
  # and the changelog under a prefix.
  add_test(NAME install_layout
           COMMAND ${CMAKE_COMMAND}
                   -DBUILD=${CMAKE_BINARY_DIR}
                   -DPREFIX=${CMAKE_BINARY_DIR}/install-test
                   -DSOURCE=${CMAKE_CURRENT_SOURCE_DIR}
                   -DVERSION=${PROJECT_VERSION}
                   -P ${CMAKE_CURRENT_SOURCE_DIR}/cmake/check_install.cmake)
endif()
