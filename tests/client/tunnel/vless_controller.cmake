orvel_test(NAME vless_controller SOURCES test_vless_controller.cpp controller_harness.h
  DEPS orvel_connection)
orvel_test(NAME windows_tray_service SOURCES test_windows_tray_service.cpp controller_harness.h
  DEPS orvel_connection)
