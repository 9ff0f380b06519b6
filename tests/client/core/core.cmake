orvel_test(NAME core_async SOURCES test_async.cpp DEPS orvel_core)
orvel_test(NAME core_outside_json SOURCES test_outside_json.cpp DEPS orvel_core)
orvel_test(NAME core_app_lifecycle SOURCES test_app_lifecycle.cpp DEPS orvel_lifecycle Qt6::Widgets)
orvel_test(NAME core_sha256 GTEST SOURCES test_sha256.cpp DEPS orvel_sha256 TIMEOUT 30)
