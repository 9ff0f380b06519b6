# A benchmark program, not a test: build the target and run bin/first_frame [RUNS].
add_executable(first_frame "${CMAKE_CURRENT_LIST_DIR}/first_frame.cpp")
target_include_directories(first_frame PRIVATE "${PROJECT_SOURCE_DIR}")
target_compile_options(first_frame PRIVATE ${ORVEL_WARNINGS})
target_link_libraries(first_frame PRIVATE orvel_host)
set_target_properties(first_frame PROPERTIES RUNTIME_OUTPUT_DIRECTORY "${CMAKE_BINARY_DIR}/bin")
