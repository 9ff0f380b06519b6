orvel_test(NAME client_tour
  SOURCES test_client_tour.cpp client_fixture.h ../tunnel/test_tunnel_check_stubs.h
    ../tunnel/test_tunnel_check_stubs.cpp
  DEPS orvel_app_screens orvel_devservice TIMEOUT 180 LABELS linux_only)
add_dependencies(test_client_tour fake_core)
