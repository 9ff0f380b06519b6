orvel_test(NAME host_channel SOURCES test_window_channel.cpp DEPS orvel_host TIMEOUT 60 LABELS linux_only)
orvel_test(NAME host_window SOURCES test_host_window.cpp DEPS orvel_host TIMEOUT 60 LABELS linux_only)

add_executable(host_probe "${CMAKE_CURRENT_LIST_DIR}/host_probe.cpp")
target_compile_options(host_probe PRIVATE ${ORVEL_WARNINGS})
target_link_libraries(host_probe PRIVATE orvel_host)
orvel_test(NAME host_process SOURCES test_host_process.cpp DEPS orvel_host TIMEOUT 60 LABELS linux_only)
add_dependencies(test_host_process OrvelVPN host_probe)
target_compile_definitions(test_host_process PRIVATE
  ORVEL_HOST_EXECUTABLE="$<TARGET_FILE:OrvelVPN>"
  ORVEL_HOST_PROBE="$<TARGET_FILE:host_probe>")

# Beside the program, so that it finds the stand-in core in bin/core as the program does.
add_executable(client_probe "${CMAKE_CURRENT_LIST_DIR}/client_probe.cpp")
target_include_directories(client_probe PRIVATE "${PROJECT_SOURCE_DIR}")
target_compile_options(client_probe PRIVATE ${ORVEL_WARNINGS})
target_link_libraries(client_probe PRIVATE orvel_host orvel_devservice)
set_target_properties(client_probe PROPERTIES RUNTIME_OUTPUT_DIRECTORY "${CMAKE_BINARY_DIR}/bin")
add_dependencies(test_host_process client_probe fake_core)
target_compile_definitions(test_host_process PRIVATE
  ORVEL_CLIENT_PROBE="$<TARGET_FILE:client_probe>")

# The Windows side on the real Windows platform plugin (under Wine's null graphics driver).
orvel_test(NAME host_windows SOURCES test_host_windows.cpp DEPS orvel_host TIMEOUT 60
  LABELS windows_only ENV "QT_QPA_PLATFORM=windows")
if(WIN32)
  set_tests_properties(host_windows PROPERTIES RESOURCE_LOCK orvel_single_instance)
endif()
