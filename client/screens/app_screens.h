#pragma once

// The product's screens wired to the application container, and the library's entry point.

#include "client/screens/lumo_app.h"

class QWidget;

namespace orvel {

class MethodChannel;

// The pages of the shell and the overlay, each wired to the container's controllers.
LumoApp::Screens productScreens();

// The connection page, following the connection, the server list, the settings and access.
QWidget *buildConnectionPage(AppContainer &container);

// The library's entry point: the theme, the container (with no overrides but the host's
// channel) and the root screen inside `content`, all owned by `content`.
void runOrvelApp(QWidget *content, MethodChannel *channel);

} // namespace orvel
