orvel_test(NAME vpn_servers_controller SOURCES test_vpn_servers_controller.cpp
  DEPS orvel_vpn_servers)
