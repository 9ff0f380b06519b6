# A benchmark program, not a test: build the target and run bin/soak [CYCLES].
if(NOT CMAKE_SYSTEM_NAME STREQUAL "Linux")
  return()
endif()
add_executable(soak "${CMAKE_CURRENT_LIST_DIR}/soak.cpp")
target_include_directories(soak PRIVATE "${PROJECT_SOURCE_DIR}" "${PROJECT_SOURCE_DIR}/tests")
target_compile_options(soak PRIVATE ${ORVEL_WARNINGS})
target_link_libraries(soak PRIVATE app Qt6::Test)
target_compile_definitions(soak PRIVATE
  ORVEL_DEV_SERVICE="$<TARGET_FILE:orvel-dev-service>"
  ORVEL_FAKE_CORE="$<TARGET_FILE:fake_core>")
add_dependencies(soak orvel-dev-service fake_core)
set_target_properties(soak PROPERTIES RUNTIME_OUTPUT_DIRECTORY "${CMAKE_BINARY_DIR}/bin")
