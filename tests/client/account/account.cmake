# Fakes the registry tool with printf and false.
orvel_test(NAME device_identity SOURCES test_device_identity.cpp DEPS orvel_account
  LABELS linux_only)
orvel_test(NAME auth_controller SOURCES test_auth_controller.cpp account_test_support.h
  DEPS orvel_account)
orvel_test(NAME account_service SOURCES test_account_service.cpp account_test_support.h
  DEPS orvel_account orvel_devservice TIMEOUT 60 LABELS linux_only)
orvel_test(NAME account_secrets SOURCES test_account_secrets.cpp account_test_support.h
  DEPS orvel_account)

# The system keychain store against a real Secret Service: a private D-Bus session with its own
# gnome-keyring, started by the wrapper script around the test executable.
add_executable(test_keychain_store
  "${CMAKE_CURRENT_LIST_DIR}/test_keychain_store.cpp"
  "${CMAKE_CURRENT_LIST_DIR}/account_test_support.h")
target_include_directories(test_keychain_store PRIVATE "${PROJECT_SOURCE_DIR}" "${PROJECT_SOURCE_DIR}/tests")
target_compile_options(test_keychain_store PRIVATE ${ORVEL_WARNINGS})
target_link_libraries(test_keychain_store PRIVATE orvel_account Qt6::Test)
if(WIN32)
  # Windows: the user's Credential Manager itself (Wine's, in the test run's own prefix).
  add_test(NAME keychain_store COMMAND test_keychain_store)
  set_tests_properties(keychain_store PROPERTIES TIMEOUT 60
    ENVIRONMENT "WINEQT_QPA_PLATFORM=offscreen;${ORVEL_WINE_TEST_ENV}")
else()
  add_test(NAME keychain_store
    COMMAND sh "${CMAKE_CURRENT_LIST_DIR}/run-with-keyring.sh" $<TARGET_FILE:test_keychain_store>)
  set_tests_properties(keychain_store PROPERTIES TIMEOUT 60
    ENVIRONMENT "QT_QPA_PLATFORM=offscreen;ORVEL_BUILD_DIR=${PROJECT_BINARY_DIR}")
endif()
orvel_test_strict(account_service)
