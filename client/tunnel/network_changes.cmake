# The system's notification of network changes, for the reconnect on a network change.
orvel_module(NAME network_changes
  SOURCES network_change_source.h network_change_source.cpp
  DEPS orvel_platform Qt6::Core)
