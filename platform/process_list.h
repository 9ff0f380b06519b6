#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace orvel::platform {

struct ProcessEntry {
    std::string name; // the executable's file name, UTF-8
    std::string path; // the executable's full path, UTF-8
    std::int64_t pid = 0;
    bool operator==(const ProcessEntry &) const = default;
};

// The running processes whose executable can be read, in the system's order. Processes that
// cannot be opened or queried are left out; throws OsError when no list can be taken at all.
std::vector<ProcessEntry> listProcesses();

} // namespace orvel::platform
