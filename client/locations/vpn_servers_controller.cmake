orvel_module(NAME vpn_servers
  SOURCES vpn_servers_controller.h vpn_servers_controller.cpp
  DEPS orvel_core orvel_prefs orvel_account_api orvel_account orvel_settings_model)
