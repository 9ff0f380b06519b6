orvel_test(NAME shell SOURCES test_shell.cpp DEPS orvel_shell)
