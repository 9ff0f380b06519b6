#include "client/core/sha256.h"

#include <openssl/evp.h>

#include <stdexcept>

namespace orvel {

struct Sha256::State {
    EVP_MD_CTX *context = nullptr;
};

namespace {

void begin(EVP_MD_CTX *context) {
    if (EVP_DigestInit_ex(context, EVP_sha256(), nullptr) != 1) {
        throw std::runtime_error("SHA-256 is not available");
    }
}

} // namespace

Sha256::Sha256() : m_state(std::make_unique<State>()) {
    m_state->context = EVP_MD_CTX_new();
    if (!m_state->context) {
        throw std::runtime_error("SHA-256 is not available");
    }
    try {
        begin(m_state->context);
    } catch (...) {
        EVP_MD_CTX_free(m_state->context);
        throw;
    }
}

Sha256::~Sha256() {
    EVP_MD_CTX_free(m_state->context);
}

void Sha256::addData(const void *data, std::size_t size) {
    if (size > 0 && EVP_DigestUpdate(m_state->context, data, size) != 1) {
        throw std::runtime_error("SHA-256 update failed");
    }
}

Sha256::Digest Sha256::result() {
    Digest digest{};
    unsigned int length = 0;
    if (EVP_DigestFinal_ex(m_state->context, digest.data(), &length) != 1 ||
        length != digest.size()) {
        throw std::runtime_error("SHA-256 failed");
    }
    begin(m_state->context);
    return digest;
}

} // namespace orvel
