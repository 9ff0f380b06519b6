orvel_module(NAME updates
  SOURCES app_update_state.h app_update_state.cpp app_update_service.h app_update_service.cpp
  DEPS orvel_version orvel_core orvel_lifecycle orvel_reply_body orvel_prefs orvel_channel Qt6::Gui Qt6::Network)
