#pragma once

// What the routing page accepts as a web site rule.

#include <QString>

#include <optional>

namespace orvel {

// The lower-case host name of what the user typed or pasted (a bare name or an http(s) link),
// or nothing when it is not a plain DNS name with at least one dot: addresses, ports other
// than the scheme's default, user info, blanks and names outside ASCII (unless written in
// their xn-- form) are refused.
std::optional<QString> normalizeDomain(const QString &input);

} // namespace orvel
