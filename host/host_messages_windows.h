#pragma once

#include "platform/windows/single_instance.h"

#include <functional>

namespace orvel::host {

class HostWindow;

// What the host does with its message window's messages: a second copy's restore request shows
// the window, a restarted shell gets the tray icon again, the end of the session quits, and a
// colour change reaches the caption of a window that exists.
platform::HostMessageWindow::Callbacks hostMessageCallbacks(HostWindow &window,
                                                            std::function<void()> readdTrayIcon);

} // namespace orvel::host
