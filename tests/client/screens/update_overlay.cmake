orvel_test(NAME update_overlay SOURCES test_update_overlay.cpp DEPS orvel_update_overlay)

# Renders the overlay in each state to PNG files for a look by eye:
#   QT_QPA_PLATFORM=offscreen update-overlay-preview /tmp/overlay-
add_executable(update-overlay-preview "${CMAKE_CURRENT_LIST_DIR}/test_update_overlay_preview.cpp")
target_include_directories(update-overlay-preview PRIVATE "${PROJECT_SOURCE_DIR}")
target_compile_options(update-overlay-preview PRIVATE ${ORVEL_WARNINGS})
target_link_libraries(update-overlay-preview PRIVATE orvel_update_overlay)
