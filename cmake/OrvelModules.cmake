# Helpers that keep every module's build description next to its sources.
#
#   orvel_module(NAME tunnel_vless SOURCES a.cpp a.h DEPS orvel_core)
#     a static library `orvel_<NAME>`, part of the `app` library.
#   orvel_test(NAME vless_profile SOURCES test_x.cpp DEPS orvel_tunnel_vless [GTEST] [LABELS ...])
#     a QtTest (default) or GoogleTest executable registered with CTest.

# Relative source paths are taken from the folder of the fragment that names them.
function(orvel_sources_from_here out)
  set(result)
  foreach(src IN LISTS ARGN)
    if(IS_ABSOLUTE "${src}")
      list(APPEND result "${src}")
    else()
      list(APPEND result "${CMAKE_CURRENT_LIST_DIR}/${src}")
    endif()
  endforeach()
  set(${out} ${result} PARENT_SCOPE)
endfunction()

function(orvel_module)
  cmake_parse_arguments(M "" "NAME" "SOURCES;DEPS" ${ARGN})
  orvel_sources_from_here(M_SOURCES ${M_SOURCES})
  add_library(orvel_${M_NAME} STATIC ${M_SOURCES})
  target_include_directories(orvel_${M_NAME} PUBLIC "${PROJECT_SOURCE_DIR}" "${PROJECT_BINARY_DIR}/generated")
  target_compile_options(orvel_${M_NAME} PRIVATE ${ORVEL_WARNINGS})
  target_link_libraries(orvel_${M_NAME} PUBLIC ${M_DEPS})
  # Only client modules make up the application library; host modules link it.
  string(FIND "${CMAKE_CURRENT_LIST_DIR}/" "${PROJECT_SOURCE_DIR}/client/" at)
  if(at EQUAL 0)
    set_property(GLOBAL APPEND PROPERTY ORVEL_APP_MODULES orvel_${M_NAME})
  endif()
endfunction()

#   A test labelled linux_only is neither built nor registered for Windows, a windows_only one
#   not for Linux (the target exists, so fragments may still name it). linux_only marks tests
#   that drive POSIX processes, signals or network namespaces, set TZ, fake Windows tools with
#   POSIX ones, or serve TLS in-process (Wine's schannel completes no server handshake).
function(orvel_test)
  cmake_parse_arguments(T "GTEST" "NAME;TIMEOUT" "SOURCES;DEPS;LABELS;ENV" ${ARGN})
  set(target test_${T_NAME})
  orvel_sources_from_here(T_SOURCES ${T_SOURCES})
  if((WIN32 AND "linux_only" IN_LIST T_LABELS) OR (NOT WIN32 AND "windows_only" IN_LIST T_LABELS))
    add_executable(${target} EXCLUDE_FROM_ALL ${T_SOURCES})
    return()
  endif()
  add_executable(${target} ${T_SOURCES})
  target_include_directories(${target} PRIVATE "${PROJECT_SOURCE_DIR}" "${PROJECT_SOURCE_DIR}/tests")
  target_compile_options(${target} PRIVATE ${ORVEL_WARNINGS})
  if(T_GTEST)
    target_link_libraries(${target} PRIVATE ${T_DEPS} GTest::gtest GTest::gtest_main)
  else()
    target_link_libraries(${target} PRIVATE ${T_DEPS} Qt6::Test)
  endif()
  add_test(NAME ${T_NAME} COMMAND ${target})
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 120)
  endif()
  set(env "QT_QPA_PLATFORM=offscreen" "ORVEL_BUILD_DIR=${PROJECT_BINARY_DIR}" ${T_ENV})
  if(WIN32)
    list(TRANSFORM env REPLACE "^QT_" "WINEQT_")
    list(APPEND env ${ORVEL_WINE_TEST_ENV})
  endif()
  set_tests_properties(${T_NAME} PROPERTIES TIMEOUT ${T_TIMEOUT} ENVIRONMENT "${env}")
  if(T_LABELS)
    set_tests_properties(${T_NAME} PROPERTIES LABELS "${T_LABELS}")
  endif()
endfunction()

# Runs a registered test again against the development service in its strict mode (see
# DevServiceOptions::strict).
function(orvel_test_strict name)
  if(NOT TEST ${name})
    return()
  endif()
  add_test(NAME ${name}_strict COMMAND test_${name})
  get_test_property(${name} TIMEOUT timeout)
  get_test_property(${name} LABELS labels)
  get_test_property(${name} ENVIRONMENT env)
  set_tests_properties(${name}_strict PROPERTIES TIMEOUT ${timeout}
    ENVIRONMENT "${env};ORVEL_DEV_SERVICE_STRICT=1")
  if(labels)
    set_tests_properties(${name}_strict PROPERTIES LABELS "${labels}")
  endif()
endfunction()

function(orvel_finish_app)
  get_property(modules GLOBAL PROPERTY ORVEL_APP_MODULES)
  add_library(app INTERFACE)
  target_link_libraries(app INTERFACE ${modules})
endfunction()
