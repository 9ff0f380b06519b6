// A flag's meta file from the cache folder and a country code from the server list: the meta
// reader never throws, and a code that passes normalisation can only name a file inside the
// cache folder.

#include "fuzz_support.h"

#include "client/locations/flag_cache_service.h"

using namespace orvel;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const QByteArray input = fuzz::bytes(data, size);
    const FlagValidators validators = FlagCacheService::readMeta(input);
    if (validators.etag || validators.lastModified) {
        FUZZ_CHECK(!input.trimmed().isEmpty());
    }

    const QString code = QString::fromUtf8(input);
    const auto normalized = FlagCacheService::normalizeCode(code);
    if (normalized) {
        FUZZ_CHECK(!normalized->isEmpty());
        FUZZ_CHECK(!normalized->contains(QLatin1Char('/')), *normalized);
        FUZZ_CHECK(!normalized->contains(QLatin1Char('\\')), *normalized);
        FUZZ_CHECK(!normalized->contains(QLatin1String("..")), *normalized);
        FUZZ_CHECK(!normalized->contains(QChar(u'\0')), *normalized);
        FUZZ_CHECK(!normalized->contains(QLatin1Char(':')), *normalized);
        FUZZ_CHECK(*normalized == normalized->trimmed().toLower(), *normalized);
        FUZZ_CHECK(FlagCacheService::normalizeCode(*normalized) == normalized);
    }
    return 0;
}
