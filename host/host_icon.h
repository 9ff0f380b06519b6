#pragma once

#include <QIcon>

namespace orvel::host {

// The product's icon (a power symbol on a dark rounded square), for the window and the tray.
QIcon hostIcon();

// The tray's icon for a connection state: the product's icon while disconnected; the ring in
// amber and broken while connecting, green while connected, red with a badge after a failure.
// Each differs in shape as well as colour.
enum class TrayIconState { disconnected, connecting, connected, failed };
QIcon trayStateIcon(TrayIconState state);

// How many pixmaps the icons have drawn so far, all sizes and looks together.
int hostIconDrawCount();

} // namespace orvel::host
