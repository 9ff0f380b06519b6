# The entry that starts the program with the user's session.
orvel_module(NAME session_start
  SOURCES session_start.h session_start.cpp
  DEPS orvel_core orvel_platform Qt6::Core)
