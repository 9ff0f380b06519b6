orvel_module(NAME windows_tunnel_check
  SOURCES windows_tunnel_check.h windows_tunnel_check.cpp
  DEPS orvel_core Qt6::Network)
