# The in-window route stack: pages, dialogs, sheets, snack bars and the overlay slot.
orvel_module(NAME navigator
  SOURCES navigator.h navigator.cpp
  DEPS orvel_core orvel_theme Qt6::Widgets)
