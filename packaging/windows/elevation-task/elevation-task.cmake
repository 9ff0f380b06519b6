# Windows only: the installer's helper that registers (and checks) the elevation task
# "OrvelVPN-<SID>" (packaging/windows/OrvelVPN.nsi embeds it; it is not installed).
if(WIN32)
  add_executable(orvel-elevation-task "${CMAKE_CURRENT_LIST_DIR}/main.cpp")
  target_compile_options(orvel-elevation-task PRIVATE ${ORVEL_WARNINGS})
  target_link_libraries(orvel-elevation-task PRIVATE orvel_platform)
  target_link_options(orvel-elevation-task PRIVATE -municode -static)
  set_target_properties(orvel-elevation-task PROPERTIES RUNTIME_OUTPUT_DIRECTORY "${CMAKE_BINARY_DIR}/bin")
endif()
