# Windows only: puts the development CA into the user's trusted roots (scripts/test-windows,
# scripts/demo --windows).
if(WIN32)
  add_executable(orvel-trust-ca "${CMAKE_CURRENT_LIST_DIR}/main.cpp")
  target_compile_options(orvel-trust-ca PRIVATE ${ORVEL_WARNINGS})
  target_compile_definitions(orvel-trust-ca PRIVATE UNICODE _UNICODE)
  target_link_libraries(orvel-trust-ca PRIVATE crypt32)
  target_link_options(orvel-trust-ca PRIVATE -municode -static)
  set_target_properties(orvel-trust-ca PROPERTIES RUNTIME_OUTPUT_DIRECTORY "${CMAKE_BINARY_DIR}/bin")
endif()
