orvel_module(NAME flags
  SOURCES flag_cache_service.h flag_cache_service.cpp
  DEPS orvel_core orvel_reply_body orvel_prefs Qt6::Gui Qt6::Network)
