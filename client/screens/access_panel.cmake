#The account panel, the devices button and dialog, and the confirmation dialog.
orvel_module(NAME access_panel SOURCES access_panel.h access_panel.cpp DEPS orvel_login
                 orvel_navigator orvel_theme orvel_strings orvel_account Qt6::Widgets QCoro6::Core)
