# The routing page's logic: the running-application list from the host and the site rule.
orvel_module(NAME process_manager
  SOURCES windows_process_manager.h windows_process_manager.cpp
  DEPS orvel_channel Qt6::Core QCoro6::Core)
orvel_module(NAME domain_rules
  SOURCES domain_rules.h domain_rules.cpp
  DEPS Qt6::Core Qt6::Network)
