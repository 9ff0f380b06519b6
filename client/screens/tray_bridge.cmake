# The library's side of the tray menu and its desktop notifications.
orvel_module(NAME tray_bridge
  SOURCES tray_bridge.h tray_bridge.cpp
  DEPS orvel_lumo_app orvel_connection_page orvel_strings Qt6::Widgets QCoro6::Core)
