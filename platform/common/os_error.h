#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>

namespace orvel::platform {

// A failed operating-system call, with the system's own error code (GetLastError or errno).
class OsError : public std::runtime_error {
public:
    OsError(std::int64_t code, const std::string &what)
        : std::runtime_error(what + " (error " + std::to_string(code) + ")"), m_code(code) {}
    std::int64_t code() const { return m_code; }

private:
    std::int64_t m_code;
};

} // namespace orvel::platform
