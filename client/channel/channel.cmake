orvel_module(NAME channel
  SOURCES method_channel.h method_channel.cpp
  DEPS orvel_core)
