orvel_test(NAME core_async SOURCES test_async.cpp DEPS orvel_core)
