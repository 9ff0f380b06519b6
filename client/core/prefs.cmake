orvel_module(NAME prefs
  SOURCES prefs.h prefs.cpp
  DEPS orvel_core)
