orvel_module(NAME app_container SOURCES app_container.h app_container.cpp navigator_handle.h DEPS
                 orvel_core orvel_prefs orvel_channel orvel_account_api orvel_account
                     orvel_settings_model orvel_settings orvel_vless orvel_vless_engine
                         orvel_connection orvel_connection_wiring orvel_vpn_servers orvel_flags
                             orvel_updates orvel_auto_connect)
