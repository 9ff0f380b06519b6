orvel_test(NAME access_records SOURCES test_access_records.cpp DEPS orvel_account_api
  ENV "TZ=Europe/Berlin" LABELS linux_only)
