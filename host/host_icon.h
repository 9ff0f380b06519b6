#pragma once

#include <QIcon>
#include <QImage>

namespace orvel::host {

// The product's icon (a power symbol on a dark rounded square), for the window and the tray.
QIcon hostIcon();

// The same icon drawn at one size, without a window system (the Linux package's icon files).
QImage renderHostIcon(int size);

} // namespace orvel::host
