// The update endpoint's answer: either refused as a whole or an update record whose own JSON
// form reads back as the same record.

#include "fuzz_support.h"

#include "client/core/errors.h"
#include "client/updates/app_update_state.h"

using namespace orvel;

namespace {
const QString kVersion = QStringLiteral("1.0.17");
const QString kService = QStringLiteral("https://orvel-vpn.example");
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    AppUpdateInfo info;
    try {
        info = AppUpdateInfo::fromBody(fuzz::bytes(data, size), kVersion, kService);
    } catch (const FormatError &) {
        return 0;
    } catch (const nlohmann::ordered_json::parse_error &) {
        return 0;
    } catch (const nlohmann::ordered_json::out_of_range &) {
        // A number beyond the double range ("1e400") is the parser's own refusal of the text.
        return 0;
    }
    FUZZ_CHECK(info.currentVersion == kVersion);
    const QByteArray written = QByteArray::fromStdString(info.toJson().dump());
    FUZZ_CHECK(AppUpdateInfo::fromBody(written, kVersion, kService) == info,
               QString::fromUtf8(written));
    return 0;
}
