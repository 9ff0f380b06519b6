# What the diagnostics show and the report they copy, secrets removed.
orvel_module(NAME diagnostics
  SOURCES diagnostics.h diagnostics.cpp
  DEPS orvel_version orvel_app_container orvel_core_version orvel_failure_log)
