# The look of every screen: theme, interaction feedback, shared widgets and the drawn logo.
orvel_module(NAME theme
  SOURCES theme.h theme.cpp interaction.h interaction.cpp orvel_widgets.h orvel_widgets.cpp
    caret_rest.h caret_rest.cpp
    theme_assets/theme.qrc
  DEPS orvel_core Qt6::Widgets)
set_target_properties(orvel_theme PROPERTIES AUTORCC ON)
