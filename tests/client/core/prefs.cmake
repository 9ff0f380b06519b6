orvel_test(NAME core_prefs SOURCES test_prefs.cpp DEPS orvel_prefs)
