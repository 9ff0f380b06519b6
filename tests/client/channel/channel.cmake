orvel_test(NAME channel_method SOURCES test_method_channel.cpp DEPS orvel_channel)
