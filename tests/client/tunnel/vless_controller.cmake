orvel_test(NAME vless_controller SOURCES test_vless_controller.cpp controller_harness.h
  DEPS orvel_connection orvel_connection_wiring)
orvel_test(NAME windows_tray_service SOURCES test_windows_tray_service.cpp controller_harness.h
  DEPS orvel_connection)
orvel_test(NAME connection_interleaving
  SOURCES test_connection_interleaving.cpp test_tunnel_check_stubs.h test_tunnel_check_stubs.cpp
  DEPS orvel_connection orvel_vless_engine TIMEOUT 300 LABELS linux_only)
add_dependencies(test_connection_interleaving fake_core)
