# The host program: window, tray, window channel handler and start-up, on top of platform/.
# Start-up is one file per system.
if(WIN32)
  set(ORVEL_HOST_STARTUP host_startup_windows.cpp host_messages_windows.h)
else()
  set(ORVEL_HOST_STARTUP host_startup_linux.cpp)
endif()
orvel_module(NAME host
  SOURCES
    app_entry.h app_entry.cpp
    host_application.h host_application.cpp
    host_icon.h host_icon.cpp
    host_startup.h host_startup.cpp ${ORVEL_HOST_STARTUP}
    host_window.h host_window.cpp
    single_instance.h single_instance.cpp
    tray.h tray.cpp
    window_channel_handler.h window_channel_handler.cpp
  DEPS orvel_version orvel_channel orvel_platform orvel_app_screens Qt6::Widgets Qt6::Network)

add_executable(OrvelVPN "${CMAKE_CURRENT_LIST_DIR}/main.cpp")
target_compile_options(OrvelVPN PRIVATE ${ORVEL_WARNINGS})
target_link_libraries(OrvelVPN PRIVATE orvel_host)
set_target_properties(OrvelVPN PROPERTIES RUNTIME_OUTPUT_DIRECTORY "${CMAKE_BINARY_DIR}/bin")
if(WIN32)
  # Icon 101, the version resource and the manifest; a GUI program without a console.
  enable_language(RC)
  include("${CMAKE_CURRENT_LIST_DIR}/resources/host_resources.cmake")
  orvel_host_resources(ORVEL_HOST_RC)
  target_sources(OrvelVPN PRIVATE "${ORVEL_HOST_RC}")
  set_target_properties(OrvelVPN PROPERTIES WIN32_EXECUTABLE TRUE)
endif()

# The demo's scripted walk through the screens on a virtual display (see scripts/demo).
add_executable(orvel-demo-tour "${CMAKE_CURRENT_LIST_DIR}/demo_tour.cpp")
target_include_directories(orvel-demo-tour PRIVATE "${PROJECT_SOURCE_DIR}")
target_compile_options(orvel-demo-tour PRIVATE ${ORVEL_WARNINGS})
target_link_libraries(orvel-demo-tour PRIVATE orvel_host)
set_target_properties(orvel-demo-tour PROPERTIES RUNTIME_OUTPUT_DIRECTORY "${CMAKE_BINARY_DIR}/bin")

# Packaging and scripts ask the program for its version, also on machines without a
# display. On Linux the X11 platform is forced with no display, so anything that touched the
# window system would abort.
string(REGEX REPLACE "([.+])" "[\\1]" version_pattern "${ORVEL_VERSION_TEXT}")
add_test(NAME host_version COMMAND OrvelVPN --version)
set_tests_properties(host_version PROPERTIES
  PASS_REGULAR_EXPRESSION "^OrvelVPN ${version_pattern}\r?\n$" TIMEOUT 30)
if(WIN32)
  set_tests_properties(host_version PROPERTIES ENVIRONMENT "${ORVEL_WINE_TEST_ENV}")
else()
  set_tests_properties(host_version PROPERTIES
    ENVIRONMENT "DISPLAY=;WAYLAND_DISPLAY=;QT_QPA_PLATFORM=xcb")
endif()
