#pragma once

// Country names in the interface languages, for finding a location by the name a user types
// in the language they read. The list shows the service's own name; these are only searched.

#include <QString>
#include <QStringList>

namespace orvel {

// The names of the country with this ISO 3166-1 two-letter code (any case) in the language
// ("en" or "ru"; anything else reads as "en"), the usual one first; empty for an unknown code.
QStringList countryNames(const QString &code, const QString &languageCode);

} // namespace orvel
