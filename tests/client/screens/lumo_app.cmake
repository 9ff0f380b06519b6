orvel_test(NAME lumo_app
  SOURCES test_lumo_app.cpp client_fixture.h ../tunnel/test_tunnel_check_stubs.h
    ../tunnel/test_tunnel_check_stubs.cpp
  DEPS orvel_lumo_app orvel_devservice TIMEOUT 120 LABELS linux_only)
add_dependencies(test_lumo_app fake_core)
orvel_test(NAME app_screens
  SOURCES test_app_screens.cpp client_fixture.h ../tunnel/test_tunnel_check_stubs.h
    ../tunnel/test_tunnel_check_stubs.cpp
  DEPS orvel_app_screens orvel_devservice TIMEOUT 120 LABELS linux_only)
add_dependencies(test_app_screens fake_core)
