# A benchmark program, not a test: build the target and run bin/first_frame [RUNS].
add_executable(first_frame "${CMAKE_CURRENT_LIST_DIR}/first_frame.cpp")
target_include_directories(first_frame PRIVATE "${PROJECT_SOURCE_DIR}")
target_compile_options(first_frame PRIVATE ${ORVEL_WARNINGS})
target_link_libraries(first_frame PRIVATE orvel_host)
set_target_properties(first_frame PROPERTIES RUNTIME_OUTPUT_DIRECTORY "${CMAKE_BINARY_DIR}/bin")

add_executable(first_frame_plain "${CMAKE_CURRENT_LIST_DIR}/first_frame_plain.cpp")
target_include_directories(first_frame_plain PRIVATE "${PROJECT_SOURCE_DIR}")
target_compile_options(first_frame_plain PRIVATE ${ORVEL_WARNINGS})
target_link_libraries(first_frame_plain PRIVATE Qt6::Widgets)
set_target_properties(first_frame_plain PROPERTIES RUNTIME_OUTPUT_DIRECTORY "${CMAKE_BINARY_DIR}/bin")

add_executable(first_frame_floor "${CMAKE_CURRENT_LIST_DIR}/first_frame_floor.cpp")
target_include_directories(first_frame_floor PRIVATE "${PROJECT_SOURCE_DIR}")
target_compile_options(first_frame_floor PRIVATE ${ORVEL_WARNINGS})
target_link_libraries(first_frame_floor PRIVATE Qt6::Widgets Qt6::Network qt6keychain)
set_target_properties(first_frame_floor PROPERTIES RUNTIME_OUTPUT_DIRECTORY "${CMAKE_BINARY_DIR}/bin")
add_dependencies(first_frame first_frame_plain first_frame_floor)
