# The in-window route stack: pages, dialogs, sheets, snack bars and the overlay slot.
orvel_module(NAME navigator
  SOURCES navigator.h navigator.cpp focus_ring.h focus_ring.cpp
  DEPS orvel_core orvel_theme orvel_strings Qt6::Widgets)
