# The root screen.
orvel_module(NAME lumo_app
  SOURCES lumo_app.h lumo_app.cpp
  DEPS orvel_app_container orvel_navigator orvel_shell orvel_login orvel_strings orvel_theme)
