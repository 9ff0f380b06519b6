orvel_test(NAME process_manager SOURCES test_process_manager.cpp DEPS orvel_process_manager)
orvel_test(NAME domain_rules SOURCES test_domain_rules.cpp DEPS orvel_domain_rules)
