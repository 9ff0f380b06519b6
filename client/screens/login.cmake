# The signed-out home screens: sign-in, session retry and the compact language menu.
orvel_module(NAME login
  SOURCES login_screen.h login_screen.cpp
  DEPS orvel_navigator orvel_theme orvel_strings orvel_account orvel_settings Qt6::Widgets
    Qt6::Gui QCoro6::Core)
