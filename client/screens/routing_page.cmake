#The routing page with its application picker and one - line input dialog.
orvel_module(NAME routing_page SOURCES routing_page.h routing_page.cpp DEPS orvel_theme
                 orvel_strings orvel_navigator orvel_settings orvel_process_manager
                     orvel_domain_rules Qt6::Widgets QCoro6::Core)
