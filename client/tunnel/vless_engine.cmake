orvel_module(NAME vless_engine
  SOURCES vless_engine.h vless_engine.cpp
  DEPS orvel_core orvel_channel orvel_prefs orvel_settings_model orvel_vless orvel_vpn_startup
    orvel_windows_tunnel_check)
