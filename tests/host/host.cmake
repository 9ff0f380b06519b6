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

# The Windows side on the real Windows platform plugin (under Wine's null graphics driver).
orvel_test(NAME host_windows SOURCES test_host_windows.cpp DEPS orvel_host TIMEOUT 60
  LABELS windows_only ENV "QT_QPA_PLATFORM=windows")
if(WIN32)
  set_tests_properties(host_windows PROPERTIES RESOURCE_LOCK orvel_single_instance)
endif()
