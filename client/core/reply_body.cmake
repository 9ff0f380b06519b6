orvel_module(NAME reply_body
  SOURCES reply_body.h reply_body.cpp
  DEPS orvel_core Qt6::Network)
