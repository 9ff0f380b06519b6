orvel_test(NAME vpn_startup SOURCES test_vpn_startup.cpp DEPS orvel_vpn_startup)
