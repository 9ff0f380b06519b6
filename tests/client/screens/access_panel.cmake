orvel_test(NAME access_panel SOURCES test_access_panel.cpp DEPS orvel_access_panel)
