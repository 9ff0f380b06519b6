# libFuzzer targets for every reader of outside input. Built only by scripts/fuzz, which
# configures its own tree with clang and the fuzzer, address and undefined sanitizers.
option(ORVEL_FUZZ "Build the libFuzzer targets (clang only)" OFF)
if(NOT ORVEL_FUZZ)
  return()
endif()

function(orvel_fuzz_target name)
  set(target fuzz_${name})
  add_executable(${target} "${CMAKE_CURRENT_FUNCTION_LIST_DIR}/fuzz_${name}.cpp"
    "${CMAKE_CURRENT_FUNCTION_LIST_DIR}/fuzz_support.h")
  target_include_directories(${target} PRIVATE "${PROJECT_SOURCE_DIR}" "${PROJECT_SOURCE_DIR}/tests")
  target_compile_options(${target} PRIVATE ${ORVEL_WARNINGS})
  target_link_libraries(${target} PRIVATE ${ARGN})
  target_link_options(${target} PRIVATE -fsanitize=fuzzer)
  set_target_properties(${target} PROPERTIES RUNTIME_OUTPUT_DIRECTORY "${CMAKE_BINARY_DIR}/fuzz")
  set_property(GLOBAL APPEND PROPERTY ORVEL_FUZZ_TARGETS ${target})
endfunction()

orvel_fuzz_target(vless_link orvel_vless)
orvel_fuzz_target(settings_file orvel_prefs Qt6::Test)
orvel_fuzz_target(service_api orvel_account_api)
orvel_fuzz_target(update_manifest orvel_updates)
orvel_fuzz_target(flag_meta orvel_flags)
orvel_fuzz_target(core_log orvel_vpn_startup)

get_property(orvel_fuzz_targets GLOBAL PROPERTY ORVEL_FUZZ_TARGETS)
add_custom_target(fuzz_targets DEPENDS ${orvel_fuzz_targets})
