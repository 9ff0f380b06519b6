orvel_module(NAME settings_model
  SOURCES text_set.h text_set.cpp vpn_protocol.h vpn_protocol.cpp reserve_route.h
    reserve_route.cpp split_tunnel_config.h split_tunnel_config.cpp protocol_config.h
    protocol_config.cpp auto_connect_rules.h auto_connect_rules.cpp settings_state.h
    settings_state.cpp preferences_state.h preferences_state.cpp json_fields.h json_fields.cpp
    settings_repository.h settings_repository.cpp
  DEPS orvel_core orvel_prefs)

orvel_module(NAME settings
  SOURCES settings_controller.h settings_controller.cpp preferences_controller.h
    preferences_controller.cpp
  DEPS orvel_settings_model)
