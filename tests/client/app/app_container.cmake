orvel_test(NAME app_container SOURCES test_app_container.cpp
  DEPS orvel_app_container orvel_devservice TIMEOUT 120 LABELS linux_only)
add_dependencies(test_app_container fake_core)
