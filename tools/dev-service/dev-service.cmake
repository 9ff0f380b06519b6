# The development VPN service: a library for in-process tests and a program for the demo.
if(WIN32)
  # Linked in, so the Windows programs need no zlib DLL beside them.
  set(ZLIB_USE_STATIC_LIBS ON)
endif()
find_package(ZLIB REQUIRED)
add_library(orvel_devservice STATIC
  "${CMAKE_CURRENT_LIST_DIR}/dev_service.h" "${CMAKE_CURRENT_LIST_DIR}/dev_service.cpp"
  "${CMAKE_CURRENT_LIST_DIR}/dev_certificates.h" "${CMAKE_CURRENT_LIST_DIR}/dev_certificates.cpp")
target_include_directories(orvel_devservice PUBLIC "${PROJECT_SOURCE_DIR}")
target_compile_options(orvel_devservice PRIVATE ${ORVEL_WARNINGS})
target_link_libraries(orvel_devservice PUBLIC Qt6::Core Qt6::Network PRIVATE Qt6::Gui
  nlohmann_json::nlohmann_json ZLIB::ZLIB)
# The Linux package's download name is a build setting that the service and the client share.
target_compile_definitions(orvel_devservice PUBLIC ORVEL_DEV_LINUX_PACKAGE="${ORVEL_LINUX_PACKAGE}")

add_executable(orvel-dev-service "${CMAKE_CURRENT_LIST_DIR}/main.cpp")
target_compile_options(orvel-dev-service PRIVATE ${ORVEL_WARNINGS})
target_link_libraries(orvel-dev-service PRIVATE orvel_devservice)
set_target_properties(orvel-dev-service PROPERTIES RUNTIME_OUTPUT_DIRECTORY "${CMAKE_BINARY_DIR}/bin")
