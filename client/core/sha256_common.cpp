/*
 * Turns finished digests into text for whichever system backend supplies the hashing; hash()
 * covers one buffer in a single call.
 */
#include "client/core/sha256.h"

namespace orvel {

std::string Sha256::hexResult() {
    return toLowerHex(result());
}

std::string Sha256::hash(const void *data, std::size_t size) {
    Sha256 digest;
    digest.addData(data, size);
    return digest.hexResult();
}

std::string toLowerHex(const Sha256::Digest &digest) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out;
    out.reserve(digest.size() * 2);
    for (const std::uint8_t byte : digest) {
        // High half first: 0x3f becomes '3', then 'f'.
        out.push_back(kDigits[byte >> 4]);
        out.push_back(kDigits[byte & 0x0f]);
    }
    return out;
}

} // namespace orvel
