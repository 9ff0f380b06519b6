orvel_test(NAME access_repository SOURCES test_access_repository.cpp
  DEPS orvel_account_api orvel_vless orvel_devservice TIMEOUT 60 LABELS linux_only)
orvel_test_strict(access_repository)
