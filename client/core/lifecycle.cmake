orvel_module(NAME lifecycle
  SOURCES app_lifecycle.h app_lifecycle.cpp
  DEPS orvel_core orvel_platform Qt6::Gui)
