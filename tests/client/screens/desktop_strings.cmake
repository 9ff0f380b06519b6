orvel_test(NAME desktop_strings SOURCES test_desktop_strings.cpp DEPS orvel_strings)
