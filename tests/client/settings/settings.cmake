orvel_test(NAME settings_records SOURCES test_settings_records.cpp DEPS orvel_settings_model)
orvel_test(NAME settings_repository SOURCES test_settings_repository.cpp settings_test_support.h
  DEPS orvel_settings_model)
orvel_test(NAME settings_controllers SOURCES test_settings_controllers.cpp
  settings_test_support.h DEPS orvel_settings)
