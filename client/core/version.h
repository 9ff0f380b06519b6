#pragma once

// The product version, compiled into one object of its own (see cmake/OrvelVersion.cmake).
namespace orvel::build {

// What the update check reports: "1.0.17".
const char *version() noexcept;

// The product version text, as the Windows version resource carries it: "1.0.17+18".
const char *versionText() noexcept;

} // namespace orvel::build
