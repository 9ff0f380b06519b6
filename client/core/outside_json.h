#pragma once

// JSON received from outside the program (service answers) is read in time linear in its size:
// the insertion-ordered type searches its members on every insert, so a hostile object of many
// thousand members would otherwise freeze the event loop.

#include <nlohmann/json.hpp>

namespace orvel {

// Parses `[begin, end)`. Members keep no particular order; a repeated member keeps its last
// value, as the ordered type does. Throws nlohmann::json::exception for text that is not JSON.
nlohmann::ordered_json parseOutsideJson(const char *begin, const char *end);

} // namespace orvel
