# Installing the program like any other command: the binary in bin/, the
# manual page in share/man/man1/, and a Debian package built by CPack.
include(GNUInstallDirs)

install(TARGETS sockmere RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES ${CMAKE_CURRENT_SOURCE_DIR}/doc/sockmere.1
        DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)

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
                   -DPAGE=${CMAKE_CURRENT_SOURCE_DIR}/doc/sockmere.1
                   -P ${CMAKE_CURRENT_SOURCE_DIR}/cmake/check_manpage_options.cmake)
  set_tests_properties(manpage_options PROPERTIES SKIP_REGULAR_EXPRESSION "SKIP: ")

  # The page formats without a single warning.
  add_test(NAME manpage_lint
           COMMAND ${CMAKE_COMMAND}
                   -DPAGE=${CMAKE_CURRENT_SOURCE_DIR}/doc/sockmere.1
                   -P ${CMAKE_CURRENT_SOURCE_DIR}/cmake/lint_manpage.cmake)
  set_tests_properties(manpage_lint PROPERTIES SKIP_REGULAR_EXPRESSION "SKIP: ")

  # The install rules put exactly the program and its page under a prefix.
  add_test(NAME install_layout
           COMMAND ${CMAKE_COMMAND}
                   -DBUILD=${CMAKE_BINARY_DIR}
                   -DPREFIX=${CMAKE_BINARY_DIR}/install-test
                   -DPAGE=${CMAKE_CURRENT_SOURCE_DIR}/doc/sockmere.1
                   -DBINDIR=${CMAKE_INSTALL_BINDIR}
                   -DMANDIR=${CMAKE_INSTALL_MANDIR}
                   -P ${CMAKE_CURRENT_SOURCE_DIR}/cmake/check_install.cmake)
endif()
