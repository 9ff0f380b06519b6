#pragma once

// The product's screens wired to the application container, and the library's entry point.

#include "client/screens/lumo_app.h"

#include <QCoroTask>

#include <functional>

class QWidget;

namespace orvel {

class MethodChannel;

// The pages of the shell and the overlay, each wired to the container's controllers.
LumoApp::Screens productScreens();

// The connection page, following the connection, the server list, the settings and access.
QWidget *buildConnectionPage(AppContainer &container);

// The library's entry point: the theme, the container (with no overrides but the host's
// channel) and the root screen inside `content`, all owned by `content`. What a crashed copy
// left behind is swept first. Returns the library's part of quitting: it brings the tunnel
// down while the event loop still runs.
std::function<QCoro::Task<>()> runOrvelApp(QWidget *content, MethodChannel *channel);

} // namespace orvel
