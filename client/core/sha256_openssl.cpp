#include "client/core/sha256.h"

#include <openssl/evp.h>
#include <openssl/opensslv.h>

#include <dlfcn.h>

#include <stdexcept>

namespace orvel {

namespace {

// libcrypto is opened at the first digest, not linked: most runs never hash, and loading it
// before the first frame costs start-up time. The TLS backend opens the same library later.
struct Crypto {
    decltype(&EVP_MD_CTX_new) ctxNew = nullptr;
    decltype(&EVP_MD_CTX_free) ctxFree = nullptr;
    decltype(&EVP_sha256) sha256 = nullptr;
    decltype(&EVP_DigestInit_ex) init = nullptr;
    decltype(&EVP_DigestUpdate) update = nullptr;
    decltype(&EVP_DigestFinal_ex) finish = nullptr;

    bool complete() const { return ctxNew && ctxFree && sha256 && init && update && finish; }
};

#define ORVEL_STRINGIFY_(x) #x
#define ORVEL_STRINGIFY(x) ORVEL_STRINGIFY_(x)

template <typename Function> void resolve(void *library, const char *name, Function &out) {
    out = reinterpret_cast<Function>(::dlsym(library, name));
}

const Crypto &crypto() {
    static const Crypto loaded = [] {
        Crypto c;
        // The major version the headers describe; its functions keep their ABI within it.
        void *library =
            ::dlopen("libcrypto.so." ORVEL_STRINGIFY(OPENSSL_VERSION_MAJOR), RTLD_NOW | RTLD_LOCAL);
        if (!library) {
            return c;
        }
        resolve(library, "EVP_MD_CTX_new", c.ctxNew);
        resolve(library, "EVP_MD_CTX_free", c.ctxFree);
        resolve(library, "EVP_sha256", c.sha256);
        resolve(library, "EVP_DigestInit_ex", c.init);
        resolve(library, "EVP_DigestUpdate", c.update);
        resolve(library, "EVP_DigestFinal_ex", c.finish);
        return c;
    }();
    if (!loaded.complete()) {
        throw std::runtime_error("SHA-256 is not available");
    }
    return loaded;
}

void begin(EVP_MD_CTX *context) {
    const Crypto &c = crypto();
    if (c.init(context, c.sha256(), nullptr) != 1) {
        throw std::runtime_error("SHA-256 is not available");
    }
}

} // namespace

struct Sha256::State {
    EVP_MD_CTX *context = nullptr;
};

Sha256::Sha256() : m_state(std::make_unique<State>()) {
    m_state->context = crypto().ctxNew();
    if (!m_state->context) {
        throw std::runtime_error("SHA-256 is not available");
    }
    try {
        begin(m_state->context);
    } catch (...) {
        crypto().ctxFree(m_state->context);
        throw;
    }
}

Sha256::~Sha256() {
    // A constructed digest means the library was resolved.
    crypto().ctxFree(m_state->context);
}

void Sha256::addData(const void *data, std::size_t size) {
    if (size > 0 && crypto().update(m_state->context, data, size) != 1) {
        throw std::runtime_error("SHA-256 update failed");
    }
}

Sha256::Digest Sha256::result() {
    Digest digest{};
    unsigned int length = 0;
    if (crypto().finish(m_state->context, digest.data(), &length) != 1 || length != digest.size()) {
        throw std::runtime_error("SHA-256 failed");
    }
    begin(m_state->context);
    return digest;
}

} // namespace orvel
