#pragma once

// Names by which copies of the host program find each other and the system finds the host.

namespace orvel::platform {

inline constexpr const char16_t *kHostWindowTitle = u"Orvel VPN";
// The class of the host's own top-level message window; a second copy looks it up together
// with the title.
inline constexpr const char16_t *kHostWindowClass = u"OrvelVPNHostWindow";
inline constexpr const char16_t *kSingleInstanceMutexName =
    u"OrvelVPN_SingleInstance_Mutex_Global_2026";
inline constexpr const char16_t *kRestoreWindowMessageName = u"OrvelVPN_Restore_Window_Message";
inline constexpr const char16_t *kElevationTaskPrefix = u"OrvelVPN-";
inline constexpr const char16_t *kInstallFolderName = u"Orvel VPN";
inline constexpr const char16_t *kExecutableFileName = u"OrvelVPN.exe";

inline constexpr int kMainWindowWidth = 380;
inline constexpr int kMainWindowHeight = 660;

} // namespace orvel::platform
