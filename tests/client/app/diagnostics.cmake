orvel_test(NAME diagnostics SOURCES test_diagnostics.cpp DEPS orvel_diagnostics)
