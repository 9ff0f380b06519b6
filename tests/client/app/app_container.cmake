orvel_test(NAME app_container SOURCES test_app_container.cpp
  DEPS orvel_app_container orvel_devservice TIMEOUT 120 LABELS linux_only)
add_dependencies(test_app_container fake_core)
orvel_test_strict(app_container)

orvel_test(NAME http2_proxy SOURCES test_http2_proxy.cpp
  DEPS orvel_account_api orvel_flags orvel_updates orvel_vless orvel_devservice TIMEOUT 90
  LABELS linux_only)
add_dependencies(test_http2_proxy fake-installer)
orvel_test_strict(http2_proxy)
