orvel_test(NAME routing_page SOURCES test_routing_page.cpp DEPS orvel_routing_page)
