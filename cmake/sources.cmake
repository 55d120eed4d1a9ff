# The source files of every target, by name. A new .cc file goes into the
# list of the target it belongs to (headers need no entry), and a new
# target's list is named SOCKMERE_<WHAT>_SOURCES; the test source_lists
# fails on a .cc file under src/, tests/ or bench/ that no such list (nor
# SOCKMERE_FUZZ_TARGETS) names, so none is left out of the build unnoticed.

# The program's logic above the platform backend: the library that the
# program, the unit tests and the fuzz targets link.
set(SOCKMERE_CORE_SOURCES
    src/diag/diag.cc
    src/driver/cmdline.cc
    src/driver/listen.cc
    src/driver/parallel.cc
    src/driver/scan.cc
    src/driver/startup.cc
    src/net/host.cc
    src/net/port.cc
    src/net/sock.cc
    src/platform/getopt.cc
    src/platform/heldinput.cc
    src/platform/services.cc
    src/platform/sockset.cc
    src/pump/ansi.cc
    src/pump/dump.cc
    src/pump/pump.cc
    src/pump/showable.cc
    src/pump/tally.cc
    src/pump/telnet.cc
    src/run/state.cc
)

# The platform layer's backends: one of them joins the library.
set(SOCKMERE_POSIX_SOURCES
    src/platform/posix/console.cc
    src/platform/posix/data.cc
    src/platform/posix/errmap.cc
    src/platform/posix/guard.cc
    src/platform/posix/resolve.cc
    src/platform/posix/socket.cc
    src/platform/posix/streams.cc
    src/platform/posix/wait.cc
)
set(SOCKMERE_WIN32_SOURCES
    src/platform/win32/console.cc
    src/platform/win32/data.cc
    src/platform/win32/guard.cc
    src/platform/win32/helper.cc
    src/platform/win32/resolve.cc
    src/platform/win32/socket.cc
    src/platform/win32/streams.cc
    src/platform/win32/wait.cc
)

# The program itself: only its entry point, the rest is the library.
set(SOCKMERE_MAIN_SOURCES
    src/driver/main.cc
)

# GoogleTest unit tests of the library, one program (unit_tests).
set(SOCKMERE_UNIT_TEST_SOURCES
    tests/diag/diag_test.cc
    tests/driver/cmdline_test.cc
    tests/driver/scan_test.cc
    tests/net/host_test.cc
    tests/net/port_test.cc
    tests/platform/getopt_test.cc
    tests/platform/heldinput_test.cc
    tests/platform/services_test.cc
    tests/platform/sockset_test.cc
    tests/pump/ansi_test.cc
    tests/pump/dump_test.cc
    tests/pump/showable_test.cc
    tests/pump/telnet_test.cc
)

# What the end-to-end tests and the benchmark share: the loopback peers,
# built into both (tests/support/).
set(SOCKMERE_TEST_SUPPORT_SOURCES
    tests/support/loopback.cc
)

# End-to-end tests of the built program, with their harness, one program
# (e2e_tests).
set(SOCKMERE_E2E_SOURCES
    tests/e2e/bulk_e2e.cc
    tests/e2e/cmdline_e2e.cc
    tests/e2e/connect_e2e.cc
    tests/e2e/examples_e2e.cc
    tests/e2e/flow_e2e.cc
    tests/e2e/halfclose_e2e.cc
    tests/e2e/harness.cc
    tests/e2e/listen_e2e.cc
    tests/e2e/nowait_e2e.cc
    tests/e2e/output_e2e.cc
    tests/e2e/parallel_e2e.cc
    tests/e2e/pump_e2e.cc
    tests/e2e/receiveddata_e2e.cc
    tests/e2e/scan_e2e.cc
    tests/e2e/socketsetup_e2e.cc
    tests/e2e/startup_e2e.cc
    tests/e2e/udp_e2e.cc
)

# The platform layer's contract suite: the checks, written once for both
# backends; their binding to the POSIX backend under GoogleTest
# (platform_contract); and their binding to the Windows backend with its own
# small runner (contract_runner, in the Windows build only, run under Wine).
set(SOCKMERE_CONTRACT_SOURCES
    tests/platform/contract_console.cc
    tests/platform/contract_services.cc
    tests/platform/contract_socket.cc
)
set(SOCKMERE_CONTRACT_POSIX_SOURCES
    tests/platform/contract_gtest.cc
    tests/platform/contract_posix.cc
)
set(SOCKMERE_CONTRACT_WIN32_SOURCES
    tests/platform/contract_runner.cc
    tests/platform/contract_win32.cc
)

# libFuzzer targets: NAME is built from tests/fuzz/NAME.cc, and
# scripts/fuzz.sh runs every one listed here.
set(SOCKMERE_FUZZ_TARGETS
    ansi_fuzz
    cmdline_fuzz
    console_fuzz
    dump_fuzz
    portarg_fuzz
    services_fuzz
    telnet_fuzz
)

# The benchmark driver (bench_pump, with SOCKMERE_BENCH): one file per section
# over the support files, with the loopback peers it shares with the
# end-to-end tests (SOCKMERE_TEST_SUPPORT_SOURCES).
set(SOCKMERE_BENCH_SOURCES
    bench/dropped.cc
    bench/echo.cc
    bench/idle.cc
    bench/main.cc
    bench/proc.cc
    bench/receive.cc
    bench/results.cc
    bench/scan.cc
    bench/send.cc
    bench/showable.cc
    bench/support.cc
    bench/windows.cc
)

# The benchmark's plain Winsock loops, in the Windows build: NAME.exe from
# bench/win32/NAME.cc each, the yardsticks of the Windows program under Wine.
set(SOCKMERE_BENCH_WIN32_SOURCES
    bench/win32/plainrecv.cc
    bench/win32/plainscan.cc
    bench/win32/plainsend.cc
)
