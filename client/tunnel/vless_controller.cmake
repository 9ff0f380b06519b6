# The connection controller and the tray status bridge.
orvel_module(NAME connection
  SOURCES tunnel_engine.h vless_controller.h vless_controller.cpp windows_tray_service.h windows_tray_service.cpp
  DEPS orvel_core orvel_channel orvel_vless orvel_account_api orvel_settings_model)

# Ties the controller to the access controller, the service, the profile store and the settings.
orvel_module(NAME connection_wiring
  SOURCES vless_controller_wiring.h vless_controller_wiring.cpp
  DEPS orvel_connection orvel_account orvel_settings orvel_vless)
