// A VLESS link from the service: either refused with "invalidVless" or a profile whose stored
// form reads back as the same profile, and whose own link parses to itself again.

#include "fuzz_support.h"

#include "client/core/errors.h"
#include "client/tunnel/vless_profile.h"

using namespace orvel;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const QString text = QString::fromUtf8(fuzz::bytes(data, size));
    VlessProfile profile;
    try {
        profile = VlessProfile::parse(text);
    } catch (const FormatError &error) {
        FUZZ_CHECK(error.message() == QLatin1String("invalidVless"), error.message());
        return 0;
    }
    const ordered_json &outbound = profile.outbound();
    FUZZ_CHECK(outbound.at("type") == "vless" && outbound.at("tag") == "proxy");
    FUZZ_CHECK(!profile.host().isEmpty());
    const auto port = outbound.at("server_port").get<int>();
    FUZZ_CHECK(port >= 1 && port <= 65535);
    FUZZ_CHECK(profile.host() == profile.host().toLower(), profile.host());
    FUZZ_CHECK(!profile.host().startsWith(QLatin1Char('[')), profile.host());
    // What an accepted link may carry, whatever its spelling.
    const bool secured = outbound.contains("tls");
    if (secured) {
        const ordered_json &tls = outbound.at("tls");
        FUZZ_CHECK(!tls.at("server_name").get<std::string>().empty());
        if (tls.contains("reality")) {
            FUZZ_CHECK(tls.at("reality").at("public_key").get<std::string>().size() == 43);
            FUZZ_CHECK(!outbound.contains("transport"));
        }
    }
    if (outbound.contains("flow")) {
        FUZZ_CHECK(outbound.at("flow") == "xtls-rprx-vision");
        FUZZ_CHECK(secured && !outbound.contains("transport"));
    }
    FUZZ_CHECK(VlessProfile::parse(profile.link()) == profile, profile.link());

    VlessProfiles stored;
    stored.links = {profile};
    stored.selected = profile.id();
    // The settings file keeps the stored form as text, so it goes through the text as well.
    const ordered_json reread = ordered_json::parse(stored.toJson().dump());
    FUZZ_CHECK(VlessProfiles::fromJson(reread) == stored);
    FUZZ_CHECK(VlessProfiles::fromJson(reread).links.front().id() == profile.id());
    return 0;
}
