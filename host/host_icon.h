#pragma once

#include <QIcon>
#include <QImage>

namespace orvel::host {

// The product's icon (a power symbol on a dark rounded square), for the window and the tray.
QIcon hostIcon();

// The tray's icon for a connection state: the product's icon while disconnected; the ring in
// amber and broken while connecting, green while connected, red with a badge after a failure.
// Each differs in shape as well as colour.
enum class TrayIconState { disconnected, connecting, connected, failed };
QIcon trayStateIcon(TrayIconState state);

// How many pixmaps the window and tray icons have drawn so far, all sizes and looks together.
int hostIconDrawCount();

// One look drawn at one size, without a window system (the Linux package's icon files).
QImage renderHostIcon(int size, TrayIconState state = TrayIconState::disconnected);

} // namespace orvel::host
