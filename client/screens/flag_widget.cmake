orvel_module(NAME flag_widget
  SOURCES country_flag_image.h country_flag_image.cpp
  DEPS orvel_flags Qt6::Widgets)
