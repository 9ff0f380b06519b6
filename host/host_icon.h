#pragma once

#include <QIcon>

namespace orvel::host {

// The product's icon (a power symbol on a dark rounded square), for the window and the tray.
QIcon hostIcon();

} // namespace orvel::host
