orvel_test(NAME vless_profile SOURCES test_vless_profile.cpp DEPS orvel_vless)
orvel_test(NAME vless_config SOURCES test_vless_config.cpp DEPS orvel_vless)

# The configuration test runs the stand-in core's `check`; tools/ fragments come after tests/,
# so the dependency is added once every fragment has been read.
function(orvel_vless_config_needs_core)
  if(TARGET fake_core)
    add_dependencies(test_vless_config fake_core)
  endif()
endfunction()
cmake_language(DEFER CALL orvel_vless_config_needs_core)
