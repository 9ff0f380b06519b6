orvel_module(NAME vless
  SOURCES vless_profile.h vless_profile.cpp vless_config.h vless_config.cpp
  DEPS orvel_core orvel_prefs orvel_settings_model Qt6::Network)
