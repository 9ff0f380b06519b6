orvel_test(NAME fake_core SOURCES test_fake_core.cpp DEPS Qt6::Core Qt6::Network nlohmann_json::nlohmann_json TIMEOUT 60
  ENV "FAKE_CORE_DOCUMENT=${CMAKE_CURRENT_LIST_DIR}/builder_document.json")
add_dependencies(test_fake_core fake_core)
orvel_test(NAME fake_core_tun SOURCES test_fake_core_tun.cpp DEPS Qt6::Core Qt6::Network nlohmann_json::nlohmann_json TIMEOUT 60 LABELS linux_only
  ENV "FAKE_CORE_DOCUMENT=${CMAKE_CURRENT_LIST_DIR}/builder_document.json")
add_dependencies(test_fake_core_tun fake_core)
