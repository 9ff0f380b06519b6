// Adds a PEM certificate to the current user's trusted root store, as `certutil -user -addstore
// Root` does: how the Windows build comes to trust the development CA (schannel verifies against
// the system's stores only). Windows asks the user to confirm; Wine adds it silently.

#include <windows.h>

#include <wincrypt.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

int wmain(int argc, wchar_t **argv) {
    if (argc != 2) {
        std::fputs("usage: orvel-trust-ca CA.pem\n", stderr);
        return 2;
    }
    std::ifstream file(argv[1], std::ios::binary);
    std::stringstream text;
    text << file.rdbuf();
    const std::string pem = text.str();
    if (pem.empty()) {
        std::fputs("orvel-trust-ca: cannot read the certificate file\n", stderr);
        return 1;
    }
    DWORD size = 0;
    if (!CryptStringToBinaryA(pem.data(), static_cast<DWORD>(pem.size()), CRYPT_STRING_BASE64HEADER,
                              nullptr, &size, nullptr, nullptr)) {
        std::fputs("orvel-trust-ca: not a PEM certificate\n", stderr);
        return 1;
    }
    std::vector<BYTE> der(size);
    CryptStringToBinaryA(pem.data(), static_cast<DWORD>(pem.size()), CRYPT_STRING_BASE64HEADER,
                         der.data(), &size, nullptr, nullptr);
    HCERTSTORE store =
        CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0, CERT_SYSTEM_STORE_CURRENT_USER, L"Root");
    if (!store) {
        std::fprintf(stderr, "orvel-trust-ca: cannot open the root store (%lu)\n", GetLastError());
        return 1;
    }
    const BOOL added = CertAddEncodedCertificateToStore(store, X509_ASN_ENCODING, der.data(), size,
                                                        CERT_STORE_ADD_REPLACE_EXISTING, nullptr);
    const DWORD error = GetLastError();
    CertCloseStore(store, 0);
    if (!added) {
        std::fprintf(stderr, "orvel-trust-ca: the store refused the certificate (%lu)\n", error);
        return 1;
    }
    return 0;
}
