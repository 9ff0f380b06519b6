orvel_test(NAME vless_engine
  SOURCES test_vless_engine.cpp test_tunnel_check_stubs.h test_tunnel_check_stubs.cpp
  DEPS orvel_vless_engine TIMEOUT 120 LABELS linux_only)
add_dependencies(test_vless_engine fake_core)
orvel_test(NAME vless_engine_tun
  SOURCES test_vless_engine_tun.cpp test_tunnel_check_stubs.h test_tunnel_check_stubs.cpp
  DEPS orvel_vless_engine TIMEOUT 60 LABELS linux_only)
add_dependencies(test_vless_engine_tun fake_core)
orvel_test(NAME vless_engine_orphan SOURCES test_vless_engine_orphan.cpp DEPS orvel_vless_engine
  TIMEOUT 60 LABELS linux_only)
add_dependencies(test_vless_engine_orphan fake_core)
