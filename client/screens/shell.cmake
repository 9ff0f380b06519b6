# The signed-in main screen: three pages under a slim top bar.
orvel_module(NAME shell
  SOURCES orvel_desktop.h orvel_desktop.cpp
  DEPS orvel_navigator orvel_theme orvel_strings Qt6::Widgets)
