# SHA-256 over the system's implementation. Qt-free, so the Windows cross build carries it
# (and its test, run under Wine) as well.
if(CMAKE_SYSTEM_NAME STREQUAL "Windows")
  add_library(orvel_sha256 STATIC
    "${CMAKE_CURRENT_LIST_DIR}/sha256.h"
    "${CMAKE_CURRENT_LIST_DIR}/sha256_common.cpp"
    "${CMAKE_CURRENT_LIST_DIR}/sha256_windows.cpp")
  target_compile_definitions(orvel_sha256 PRIVATE UNICODE _UNICODE WIN32_LEAN_AND_MEAN NOMINMAX
    _WIN32_WINNT=0x0A00)
  target_link_libraries(orvel_sha256 PUBLIC bcrypt)
else()
  find_package(OpenSSL REQUIRED COMPONENTS Crypto)
  add_library(orvel_sha256 STATIC
    "${CMAKE_CURRENT_LIST_DIR}/sha256.h"
    "${CMAKE_CURRENT_LIST_DIR}/sha256_common.cpp"
    "${CMAKE_CURRENT_LIST_DIR}/sha256_openssl.cpp")
  # Only the headers: the library is opened at the first digest (see sha256_openssl.cpp).
  target_include_directories(orvel_sha256 PRIVATE ${OPENSSL_INCLUDE_DIR})
  target_link_libraries(orvel_sha256 PUBLIC ${CMAKE_DL_LIBS})
endif()
target_include_directories(orvel_sha256 PUBLIC "${PROJECT_SOURCE_DIR}")
target_compile_options(orvel_sha256 PRIVATE ${ORVEL_WARNINGS})
