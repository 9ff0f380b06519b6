orvel_test(NAME core_async SOURCES test_async.cpp DEPS orvel_core)
orvel_test(NAME core_sha256 GTEST SOURCES test_sha256.cpp DEPS orvel_sha256 TIMEOUT 30)
