orvel_test(NAME theme SOURCES test_theme.cpp DEPS orvel_theme)

# Renders the themed widgets and the logo to PNG files for a look by eye:
#   QT_QPA_PLATFORM=offscreen theme-preview /tmp/theme-   (QT_SCALE_FACTOR=2 for 2x)
add_executable(theme-preview "${CMAKE_CURRENT_LIST_DIR}/theme_preview.cpp")
target_include_directories(theme-preview PRIVATE "${PROJECT_SOURCE_DIR}")
target_compile_options(theme-preview PRIVATE ${ORVEL_WARNINGS})
target_link_libraries(theme-preview PRIVATE orvel_theme)
