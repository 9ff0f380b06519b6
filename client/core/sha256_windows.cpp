/*
 * Computes SHA-256 with Windows CNG behind the Sha256 class. One algorithm provider, opened on
 * first use, serves the process, and begin() makes a hash object from it for each digest.
 * addData() feeds that object, and result() reads the digest out, destroys the object and puts a
 * fresh one in place.
 */
#include "client/core/sha256.h"

#include <windows.h>

#include <bcrypt.h>

#include <stdexcept>

namespace orvel {

struct Sha256::State {
    BCRYPT_HASH_HANDLE hash = nullptr;
};

namespace {

bool succeeded(NTSTATUS status) {
    return status >= 0;
}

// One provider for the process; CNG makes opening it the expensive part.
BCRYPT_ALG_HANDLE provider() {
    // A failed open is remembered too, so later calls throw without trying again.
    static const BCRYPT_ALG_HANDLE handle = [] {
        BCRYPT_ALG_HANDLE h = nullptr;
        if (!succeeded(BCryptOpenAlgorithmProvider(&h, BCRYPT_SHA256_ALGORITHM, nullptr, 0))) {
            return BCRYPT_ALG_HANDLE(nullptr);
        }
        return h;
    }();
    if (!handle) {
        throw std::runtime_error("SHA-256 is not available");
    }
    return handle;
}

BCRYPT_HASH_HANDLE begin() {
    BCRYPT_HASH_HANDLE hash = nullptr;
    if (!succeeded(BCryptCreateHash(provider(), &hash, nullptr, 0, nullptr, 0, 0))) {
        throw std::runtime_error("SHA-256 is not available");
    }
    return hash;
}

} // namespace

Sha256::Sha256() : m_state(std::make_unique<State>()) {
    m_state->hash = begin();
}

Sha256::~Sha256() {
    if (m_state->hash) {
        BCryptDestroyHash(m_state->hash);
    }
}

void Sha256::addData(const void *data, std::size_t size) {
    auto *bytes = static_cast<PUCHAR>(const_cast<void *>(data));
    // BCryptHashData takes 32-bit lengths.
    while (size > 0) {
        // Parts are at most 1 GiB: 2.5 GiB goes in as 1, 1 and 0.5.
        const ULONG part = size > 0x40000000u ? 0x40000000u : static_cast<ULONG>(size);
        if (!succeeded(BCryptHashData(m_state->hash, bytes, part, 0))) {
            throw std::runtime_error("SHA-256 update failed");
        }
        bytes += part;
        size -= part;
    }
}

Sha256::Digest Sha256::result() {
    Digest digest{};
    const NTSTATUS status =
        BCryptFinishHash(m_state->hash, digest.data(), static_cast<ULONG>(digest.size()), 0);
    BCryptDestroyHash(m_state->hash);
    // Cleared at once, so the destructor does not destroy the handle again if either this digest
    // or the next begin() throws.
    m_state->hash = nullptr;
    if (!succeeded(status)) {
        throw std::runtime_error("SHA-256 failed");
    }
    m_state->hash = begin();
    return digest;
}

} // namespace orvel
