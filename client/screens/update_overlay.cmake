# The update announcement shown above every screen and dialog.
orvel_module(NAME update_overlay
  SOURCES mandatory_update_overlay.h mandatory_update_overlay.cpp
  DEPS orvel_theme orvel_navigator orvel_updates orvel_core Qt6::Widgets QCoro6::Core)
