orvel_test(NAME dev_service SOURCES test_dev_service.cpp
  DEPS orvel_devservice Qt6::Network nlohmann_json::nlohmann_json TIMEOUT 60
  LABELS linux_only)
add_dependencies(test_dev_service orvel-dev-service)
