orvel_test(NAME core_version SOURCES test_core_version.cpp DEPS orvel_core_version TIMEOUT 60)
add_dependencies(test_core_version fake_core)
orvel_test(NAME failure_log SOURCES test_failure_log.cpp DEPS orvel_failure_log)
