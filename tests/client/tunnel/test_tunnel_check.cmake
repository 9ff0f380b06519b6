orvel_test(NAME tunnel_check SOURCES test_tunnel_check.cpp test_tunnel_check_stubs.h test_tunnel_check_stubs.cpp
  DEPS orvel_windows_tunnel_check TIMEOUT 60 LABELS linux_only)
