# Windows only: reads the elevation task the installer registered the way the host does
# (scripts/test-update-loop).
if(WIN32)
  add_executable(orvel-task-check "${CMAKE_CURRENT_LIST_DIR}/main.cpp")
  target_compile_options(orvel-task-check PRIVATE ${ORVEL_WARNINGS})
  target_link_libraries(orvel-task-check PRIVATE orvel_platform)
  target_link_options(orvel-task-check PRIVATE -municode -static)
  set_target_properties(orvel-task-check PROPERTIES RUNTIME_OUTPUT_DIRECTORY "${CMAKE_BINARY_DIR}/bin")
endif()
