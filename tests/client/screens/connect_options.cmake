orvel_test(NAME connect_options
  SOURCES test_connect_options.cpp client_fixture.h ../tunnel/test_tunnel_check_stubs.h
    ../tunnel/test_tunnel_check_stubs.cpp
  DEPS orvel_app_screens orvel_devservice TIMEOUT 180 LABELS linux_only)
add_dependencies(test_connect_options fake_core)
