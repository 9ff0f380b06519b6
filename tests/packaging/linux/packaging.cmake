# The Linux package's maintainer script, run on real files (granting a capability takes root;
# without it, or on a file system without capabilities, the test is skipped).
if(NOT WIN32)
  add_test(NAME linux_postinst
    COMMAND sh "${CMAKE_CURRENT_LIST_DIR}/test_postinst.sh" "${PROJECT_BINARY_DIR}/packaging/postinst")
  set_tests_properties(linux_postinst PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT 30)
endif()
