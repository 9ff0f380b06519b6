#include "platform/common/session_start_entry.h"

namespace orvel::platform {

std::string desktopEntryText(const std::string &programPath) {
    // Inside a quoted Exec argument '"', '`', '$' and '\' take a backslash; the value as a whole
    // then escapes every backslash once more, and a field code's '%' is doubled.
    std::string quoted = "\"";
    for (const char c : programPath) {
        if (c == '"' || c == '`' || c == '$') {
            quoted += "\\\\";
            quoted += c;
        } else if (c == '\\') {
            quoted += "\\\\\\\\";
        } else if (c == '%') {
            quoted += "%%";
        } else if (c == '\n' || c == '\r') {
            // A line break would end the key; such a path cannot be started from an entry.
            quoted += ' ';
        } else {
            quoted += c;
        }
    }
    quoted += '"';
    return "[Desktop Entry]\n"
           "Type=Application\n"
           "Name=Orvel VPN\n"
           "Exec=" +
           quoted +
           "\n"
           "Terminal=false\n"
           "X-GNOME-Autostart-enabled=true\n";
}

std::wstring runCommand(const std::wstring &programPath) {
    return L"\"" + programPath + L"\"";
}

std::string autostartFolder(const char *xdgConfigHome, const char *home) {
    if (xdgConfigHome && xdgConfigHome[0] == '/') {
        return std::string(xdgConfigHome) + "/autostart";
    }
    if (home && home[0] == '/') {
        return std::string(home) + "/.config/autostart";
    }
    return {};
}

} // namespace orvel::platform
