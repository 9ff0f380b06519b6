# The failure log read back, for the diagnostics.
orvel_module(NAME failure_log
  SOURCES failure_log.h failure_log.cpp
  DEPS orvel_vless_engine)
