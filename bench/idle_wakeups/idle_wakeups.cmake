# A benchmark program, not a test: build the target and run bin/idle_wakeups.
add_executable(idle_wakeups "${CMAKE_CURRENT_LIST_DIR}/idle_wakeups.cpp"
  "${PROJECT_SOURCE_DIR}/tests/client/tunnel/test_tunnel_check_stubs.cpp")
target_include_directories(idle_wakeups PRIVATE "${PROJECT_SOURCE_DIR}"
  "${PROJECT_SOURCE_DIR}/tests" "${PROJECT_SOURCE_DIR}/tests/client/screens")
target_compile_options(idle_wakeups PRIVATE ${ORVEL_WARNINGS})
target_link_libraries(idle_wakeups PRIVATE orvel_app_screens orvel_devservice Qt6::Test)
target_compile_definitions(idle_wakeups PRIVATE ORVEL_BUILD_DIR="${CMAKE_BINARY_DIR}")
add_dependencies(idle_wakeups fake_core)
set_target_properties(idle_wakeups PROPERTIES RUNTIME_OUTPUT_DIRECTORY "${CMAKE_BINARY_DIR}/bin")
