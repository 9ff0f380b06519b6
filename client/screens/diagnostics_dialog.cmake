# The diagnostics dialog of the settings page.
orvel_module(NAME diagnostics_dialog
  SOURCES diagnostics_dialog.h diagnostics_dialog.cpp
  DEPS orvel_diagnostics orvel_navigator orvel_theme orvel_strings Qt6::Widgets QCoro6::Core)
