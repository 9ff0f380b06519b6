# The core's own version, for the diagnostics.
orvel_module(NAME core_version
  SOURCES core_version.h core_version.cpp
  DEPS orvel_core Qt6::Core QCoro6::Core)
