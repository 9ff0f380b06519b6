/*
 * Gives a window a dark caption through the desktop window manager and takes the size and maximise
 * commands out of its system menu.
 */
#include "platform/windows/window_style.h"

#include <windows.h>

#include <dwmapi.h>

namespace orvel::platform {

namespace {
constexpr DWORD kUseImmersiveDarkMode = 20;
constexpr DWORD kCaptionColor = 35;
constexpr DWORD kTextColor = 36;
} // namespace

void applyDarkCaption(std::uintptr_t window) noexcept {
    HWND hwnd = reinterpret_cast<HWND>(window);
    // Older systems lack some attributes; the window works either way.
    const DWORD dark = 1;
    DwmSetWindowAttribute(hwnd, kUseImmersiveDarkMode, &dark, sizeof dark);
    // A COLORREF is laid out as 0x00BBGGRR, so this is red 0x10, green 0x10, blue 0x14.
    const COLORREF caption = 0x00141010;
    DwmSetWindowAttribute(hwnd, kCaptionColor, &caption, sizeof caption);
    const COLORREF text = 0x00F3F0F5;
    DwmSetWindowAttribute(hwnd, kTextColor, &text, sizeof text);
}

void removeSizeCommands(std::uintptr_t window) noexcept {
    // FALSE returns the window's own copy of the menu for editing; TRUE would reset it to the
    // default.
    HMENU menu = GetSystemMenu(reinterpret_cast<HWND>(window), FALSE);
    if (menu) {
        DeleteMenu(menu, SC_MAXIMIZE, MF_BYCOMMAND);
        DeleteMenu(menu, SC_SIZE, MF_BYCOMMAND);
    }
}

} // namespace orvel::platform
