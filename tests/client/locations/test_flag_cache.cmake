orvel_test(NAME flag_cache_service SOURCES test_flag_cache_service.cpp DEPS orvel_flags
  LABELS linux_only)
