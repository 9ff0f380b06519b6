#The root screen.
orvel_module(NAME lumo_app SOURCES lumo_app.h lumo_app.cpp DEPS orvel_app_container orvel_navigator
                 orvel_shell orvel_login orvel_strings orvel_theme)

#The product 's screens wired to the container, and the library' s entry point.
    orvel_module(NAME app_screens SOURCES app_screens.h app_screens.cpp DEPS orvel_lumo_app
                     orvel_connection_page orvel_routing_page orvel_update_overlay
    orvel_settings_page orvel_tray_bridge)
