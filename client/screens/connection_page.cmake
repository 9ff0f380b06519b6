# The connection page: power button, status, subscription banner, location card and sheet.
orvel_module(NAME connection_page
  SOURCES vless_connection_page.h vless_connection_page.cpp locations_sheet.h locations_sheet.cpp
    country_names.h country_names.cpp
  DEPS orvel_theme orvel_strings orvel_flag_widget orvel_navigator orvel_connection
    orvel_vpn_servers orvel_settings_model Qt6::Widgets QCoro6::Core)
