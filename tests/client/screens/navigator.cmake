orvel_test(NAME navigator SOURCES test_navigator.cpp DEPS orvel_navigator)
