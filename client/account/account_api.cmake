orvel_module(NAME account_api
  SOURCES
    access_session.h access_session.cpp
    auth_state.h auth_state.cpp
    access_repository.h access_repository.cpp
  DEPS orvel_core orvel_settings_model Qt6::Core Qt6::Network QCoro6::Core QCoro6::Network
    nlohmann_json::nlohmann_json)
