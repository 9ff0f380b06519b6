#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace orvel::platform {

inline constexpr const char16_t *kInitialTrayStatusText = u"Status \u2014 Disconnected";
// The notification area keeps 128 UTF-16 units including the terminator.
inline constexpr std::size_t kTrayTooltipMaxLength = 127;
// A notification balloon keeps 64 units of title and 256 of text, terminators included.
inline constexpr std::size_t kTrayNotificationTitleMaxLength = 63;
inline constexpr std::size_t kTrayNotificationMessageMaxLength = 255;

// "Orvel VPN", or "Orvel VPN (<status>)", cut to what the notification area can show.
std::u16string trayTooltip(std::u16string_view statusText);

// The menu's status line: the status text, or a text chosen from the flags when it is empty.
std::u16string trayMenuStatus(std::u16string_view statusText, bool connected, bool connecting);

// The first maxUnits UTF-16 units of text, one fewer when the cut would split a surrogate pair.
std::u16string cutUtf16(std::u16string_view text, std::size_t maxUnits);

} // namespace orvel::platform
