/*
 * Names the current state through the exhaustive match, so a variant added without a name here
 * stops the build.
 */
#include "client/account/auth_state.h"

namespace orvel {

QString AuthState::variantName() const {
    return match([](const Unauthenticated &) { return QStringLiteral("unauthenticated"); },
                 [](const Authenticated &) { return QStringLiteral("authenticated"); },
                 [](const Expired &) { return QStringLiteral("expired"); },
                 [](const Error &) { return QStringLiteral("error"); });
}

} // namespace orvel
