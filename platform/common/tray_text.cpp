/*
 * Composes the tray's tooltip and menu status line as UTF-16. trayTooltip builds the whole text
 * and leaves the limit to cutUtf16, while trayMenuStatus applies no limit.
 */
#include "platform/common/tray_text.h"

namespace orvel::platform {

namespace {
bool isHighSurrogate(char16_t unit) {
    return unit >= 0xD800 && unit <= 0xDBFF;
}
} // namespace

std::u16string cutUtf16(std::u16string_view text, std::size_t maxUnits) {
    if (text.size() <= maxUnits) {
        return std::u16string(text);
    }
    // For "a" plus a surrogate pair and maxUnits 2, unit 1 is the high half, so the length drops
    // to 1 and "a" remains.
    std::size_t length = maxUnits;
    // Half a pair would show as a replacement box at the end of the tooltip.
    if (length > 0 && isHighSurrogate(text[length - 1])) {
        --length;
    }
    return std::u16string(text.substr(0, length));
}

std::u16string trayTooltip(std::u16string_view statusText) {
    std::u16string tooltip = u"Orvel VPN";
    if (!statusText.empty()) {
        tooltip += u" (";
        tooltip += statusText;
        tooltip += u")";
    }
    // The fixed parts take 12 units, so a status of up to 115 keeps its closing bracket.
    return cutUtf16(tooltip, kTrayTooltipMaxLength);
}

std::u16string trayMenuStatus(std::u16string_view statusText, bool connected, bool connecting) {
    if (!statusText.empty()) {
        return std::u16string(statusText);
    }
    // When both flags are set, connected wins.
    if (connected) {
        return u"Status \u2014 Connected";
    }
    if (connecting) {
        return u"Status \u2014 Connecting\u2026";
    }
    return u"Status \u2014 Disconnected";
}

} // namespace orvel::platform
