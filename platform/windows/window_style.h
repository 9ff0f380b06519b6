#pragma once

#include <cstdint>

namespace orvel::platform {

// The main window's dark caption (immersive dark mode and fixed caption and text colours).
// Applied after creation and again when the system's colourisation changes.
void applyDarkCaption(std::uintptr_t window) noexcept;

// Removes the maximise and size commands from the window's system menu.
void removeSizeCommands(std::uintptr_t window) noexcept;

} // namespace orvel::platform
