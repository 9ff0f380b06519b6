# The connect options at work: connect at launch, start with the session, recheck on a network
# change.
orvel_module(NAME auto_connect
  SOURCES auto_connect_service.h auto_connect_service.cpp
  DEPS orvel_account orvel_vpn_servers orvel_settings orvel_connection orvel_session_start
    orvel_network_changes)
