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

if(CMAKE_SYSTEM_NAME STREQUAL "Windows" AND TARGET gtest)
  add_executable(test_sha256_windows "${PROJECT_SOURCE_DIR}/tests/client/core/test_sha256.cpp")
  target_compile_options(test_sha256_windows PRIVATE ${ORVEL_WARNINGS})
  target_link_libraries(test_sha256_windows PRIVATE orvel_sha256 gtest gtest_main)
  target_link_options(test_sha256_windows PRIVATE -static)
  add_test(NAME sha256_windows COMMAND test_sha256_windows)
  set_tests_properties(sha256_windows PROPERTIES TIMEOUT 60)
endif()
