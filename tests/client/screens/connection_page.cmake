orvel_test(NAME connection_page SOURCES test_connection_page.cpp DEPS orvel_connection_page)

# Renders the connection page's states to PNG files for a look by eye:
#   QT_QPA_PLATFORM=offscreen connection-page-preview /tmp/connpage-
add_executable(connection-page-preview "${CMAKE_CURRENT_LIST_DIR}/connection_page_preview.cpp")
target_include_directories(connection-page-preview PRIVATE "${PROJECT_SOURCE_DIR}")
target_compile_options(connection-page-preview PRIVATE ${ORVEL_WARNINGS})
target_link_libraries(connection-page-preview PRIVATE orvel_connection_page Qt6::Test)

# The connection details and the locations list's latency, search and retry, through the whole
# client against the development service and the stand-in core.
orvel_test(NAME connection_details
  SOURCES test_connection_details.cpp client_fixture.h ../tunnel/test_tunnel_check_stubs.h
    ../tunnel/test_tunnel_check_stubs.cpp
  DEPS orvel_app_screens orvel_devservice TIMEOUT 300 LABELS linux_only)
add_dependencies(test_connection_details fake_core)
