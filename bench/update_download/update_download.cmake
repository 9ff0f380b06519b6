# A benchmark program, not a test: build the target and run bin/update_download.
add_executable(update_download "${CMAKE_CURRENT_LIST_DIR}/update_download.cpp")
target_compile_options(update_download PRIVATE ${ORVEL_WARNINGS})
target_link_libraries(update_download PRIVATE orvel_updates orvel_devservice)
target_compile_definitions(update_download PRIVATE
  ORVEL_FAKE_INSTALLER="$<TARGET_FILE:fake-installer>")
add_dependencies(update_download fake-installer)
set_target_properties(update_download PROPERTIES RUNTIME_OUTPUT_DIRECTORY "${CMAKE_BINARY_DIR}/bin")
