orvel_module(NAME account
  SOURCES
    protected_store.h protected_store.cpp
    device_identity.h device_identity.cpp
    access_guard.h access_guard.cpp
    auth_controller.h auth_controller.cpp
  DEPS orvel_core orvel_lifecycle orvel_account_api Qt6::Core Qt6::Gui QCoro6::Core qt6keychain
    nlohmann_json::nlohmann_json)
