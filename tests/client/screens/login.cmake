orvel_test(NAME login SOURCES test_login.cpp DEPS orvel_login)
