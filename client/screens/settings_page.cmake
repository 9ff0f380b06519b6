#The settings page : account, devices, routing entry, backup routes, language, DNS, sign - out.
orvel_module(NAME settings_page SOURCES settings_page.h settings_page.cpp DEPS orvel_access_panel orvel_diagnostics_dialog
                 orvel_routing_page orvel_login orvel_navigator orvel_theme orvel_strings
                     orvel_account orvel_settings orvel_session_start orvel_connection
                         Qt6::Widgets Qt6::Network QCoro6::Core)
