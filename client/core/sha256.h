#pragma once

// SHA-256 through the system's own implementation (libcrypto on Linux, CNG on Windows), which
// is several times faster than a portable one. Plain C++ so it also builds without Qt.

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace orvel {

class Sha256 {
public:
    using Digest = std::array<std::uint8_t, 32>;

    // Throws std::runtime_error when the system refuses to set up a digest.
    Sha256();
    ~Sha256();
    Sha256(const Sha256 &) = delete;
    Sha256 &operator=(const Sha256 &) = delete;

    void addData(const void *data, std::size_t size);
    // Ends the digest; the object then starts over, empty.
    Digest result();
    // The digest as 64 lower-case hexadecimal digits.
    std::string hexResult();

    static std::string hash(const void *data, std::size_t size);

private:
    struct State;
    std::unique_ptr<State> m_state;
};

std::string toLowerHex(const Sha256::Digest &digest);

} // namespace orvel
