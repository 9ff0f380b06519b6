orvel_test(NAME accessibility
  SOURCES test_accessibility.cpp client_fixture.h ../tunnel/test_tunnel_check_stubs.h
    ../tunnel/test_tunnel_check_stubs.cpp
  DEPS orvel_app_screens orvel_devservice TIMEOUT 300 LABELS linux_only)
add_dependencies(test_accessibility fake_core)
