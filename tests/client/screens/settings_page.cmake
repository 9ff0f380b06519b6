orvel_test(NAME settings_page SOURCES test_settings_page.cpp DEPS orvel_settings_page)
