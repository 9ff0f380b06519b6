orvel_module(NAME vpn_startup
  SOURCES vpn_startup.h vpn_startup.cpp
  DEPS Qt6::Core)
