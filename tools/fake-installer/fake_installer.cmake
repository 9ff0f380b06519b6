add_executable(fake-installer "${CMAKE_CURRENT_LIST_DIR}/fake_installer.cpp")
target_compile_options(fake-installer PRIVATE ${ORVEL_WARNINGS})
set_target_properties(fake-installer PROPERTIES RUNTIME_OUTPUT_DIRECTORY "${CMAKE_BINARY_DIR}/bin")

