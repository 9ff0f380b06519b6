orvel_test(NAME app_update_state SOURCES test_app_update_state.cpp DEPS orvel_updates)
orvel_test(NAME app_update_service SOURCES test_app_update_service.cpp
  DEPS orvel_updates orvel_devservice LABELS linux_only)
# The good download runs the stand-in installer.
add_dependencies(test_app_update_service fake-installer)
