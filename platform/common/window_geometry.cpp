/*
 * Sizes and centres the window relative to the work area's own origin, which may be negative on a
 * second monitor.
 */
#include "platform/common/window_geometry.h"

#include <algorithm>

namespace orvel::platform {

WindowRect fitWindowToWorkArea(const WindowRect &workArea, int logicalWidth, int logicalHeight,
                               double scale) {
    // 380 x 660 at scale 1.5 in a 1920 x 1040 area at 0,0 gives 570 x 990 at 675,25.
    const int width = std::min(workArea.width, static_cast<int>(logicalWidth * scale));
    const int height = std::min(workArea.height, static_cast<int>(logicalHeight * scale));
    return {workArea.x + (workArea.width - width) / 2, workArea.y + (workArea.height - height) / 2,
            width, height};
}

} // namespace orvel::platform
