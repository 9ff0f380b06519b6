#pragma once

// Decoding of the core configuration document, as strict as the real core: unknown members
// and members of the wrong JSON type are fatal, and the first problem is the one reported.

#include <nlohmann/json.hpp>

#include <optional>
#include <string>

namespace fakecore {

// The error text the core puts after "decode config at FILE: " (or alone for a semantic
// problem), or none when the document is accepted.
struct ConfigProblem {
    std::string text;
    // Decode errors are prefixed by "decode config at FILE: "; semantic ones are not.
    bool decode = true;
};

std::optional<ConfigProblem> checkConfig(const nlohmann::ordered_json &document);

} // namespace fakecore
