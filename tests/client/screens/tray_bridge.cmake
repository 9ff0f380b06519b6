orvel_test(NAME tray_bridge
  SOURCES test_tray_bridge.cpp client_fixture.h ../tunnel/test_tunnel_check_stubs.h
    ../tunnel/test_tunnel_check_stubs.cpp
  DEPS orvel_host orvel_devservice TIMEOUT 120 LABELS linux_only)
add_dependencies(test_tray_bridge fake_core)
