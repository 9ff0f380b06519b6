#pragma once

namespace orvel::platform {

struct WindowRect {
    int x = 0;
    int y = 0;
    int width = 0;
    int height = 0;
    bool operator==(const WindowRect &) const = default;
};

// The main window's rectangle: the logical size scaled (truncated), clamped to the work area
// and centred in it (integer halves truncated towards zero).
WindowRect fitWindowToWorkArea(const WindowRect &workArea, int logicalWidth, int logicalHeight,
                               double scale);

} // namespace orvel::platform
