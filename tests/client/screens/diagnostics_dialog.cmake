orvel_test(NAME diagnostics_dialog
  SOURCES test_diagnostics_dialog.cpp client_fixture.h ../tunnel/test_tunnel_check_stubs.h
    ../tunnel/test_tunnel_check_stubs.cpp
  DEPS orvel_app_screens orvel_devservice TIMEOUT 120 LABELS linux_only)
add_dependencies(test_diagnostics_dialog fake_core)
