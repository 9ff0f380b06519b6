# Only Qt Core: the texts are needed before any widget exists (error screens, the tray).
orvel_module(NAME strings
  SOURCES desktop_strings.h desktop_strings.cpp
  DEPS Qt6::Core)
