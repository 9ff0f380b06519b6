# The stand-in core lands as bin/core/sing-box, where the client looks for the core beside its
# own executable in bin/.
add_executable(fake_core
  "${CMAKE_CURRENT_LIST_DIR}/main.cpp"
  "${CMAKE_CURRENT_LIST_DIR}/script.h" "${CMAKE_CURRENT_LIST_DIR}/script.cpp"
  "${CMAKE_CURRENT_LIST_DIR}/config_check.h" "${CMAKE_CURRENT_LIST_DIR}/config_check.cpp")
target_compile_options(fake_core PRIVATE ${ORVEL_WARNINGS})
target_link_libraries(fake_core PRIVATE Qt6::Core Qt6::Network nlohmann_json::nlohmann_json)
set_target_properties(fake_core PROPERTIES
  OUTPUT_NAME sing-box
  RUNTIME_OUTPUT_DIRECTORY "${CMAKE_BINARY_DIR}/bin/core")
