orvel_test(NAME network_change_source SOURCES test_network_change_source.cpp
  DEPS orvel_network_changes TIMEOUT 30 LABELS linux_only)
