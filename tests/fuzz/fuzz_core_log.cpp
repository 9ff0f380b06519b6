// Core output lines: every classifier answers from its own vocabulary, and the stall detector
// reports at most once per start and keeps no more connections than it needs to decide.
//
// Each line's first byte advances the clock (0 to 63 seconds) so the fuzzer can place
// failures inside and outside the detector's window.

#include "fuzz_support.h"

#include "client/tunnel/vpn_startup.h"

#include <QSet>
#include <QStringList>

using namespace orvel;
using namespace std::chrono;

namespace {

// Each set is the full list of keys its classifier may return. A key added to a classifier must be
// added here too, or the first line that produces it aborts the run.
const QSet<QString> kStartupKeys{QStringLiteral("coreAdmin"), QStringLiteral("corePortBusy"),
                                 QStringLiteral("vpnNetworkUnavailable"),
                                 QStringLiteral("coreAdapter")};
const QSet<QString> kAdapterKeys{QStringLiteral("coreDriverBlocked"),
                                 QStringLiteral("coreAdapterBusy"),
                                 QStringLiteral("coreAdapterNotReady")};
const QSet<QString> kTrafficKeys{
    QStringLiteral("reality-verification"), QStringLiteral("socket-permission"),
    QStringLiteral("dns-timeout"),          QStringLiteral("vless-timeout"),
    QStringLiteral("network-unreachable"),  QStringLiteral("server-refused")};

void classify(const QString &line) {
    if (const auto key = classifyVpnStartupError(line)) {
        FUZZ_CHECK(kStartupKeys.contains(*key), *key);
    }
    if (const auto key = classifyWindowsAdapterError(line)) {
        FUZZ_CHECK(kAdapterKeys.contains(*key), *key);
    }
    if (const auto operation = windowsAdapterOperation(line)) {
        FUZZ_CHECK(!operation->isEmpty());
    }
    if (const auto code = windowsAdapterErrorCode(line)) {
        // The upper bound is the largest ten-digit decimal, so the check needs a 64-bit value.
        FUZZ_CHECK(*code >= 0 && *code <= 9999999999LL);
    }
    if (const auto key = classifyVpnTrafficError(line)) {
        FUZZ_CHECK(kTrafficKeys.contains(*key), *key);
    }
    // These two answers have no vocabulary to check against. The calls only show that arbitrary
    // text gets through them.
    isVpnStartedLine(line);
    isVpnErrorLine(line);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    // Empty input still yields one empty line, so the loop body runs at least once.
    const QStringList lines = QString::fromUtf8(fuzz::bytes(data, size)).split(QLatin1Char('\n'));
    const VlessTransportTimings timings;
    // Both detectors are built anew for each input, so no latch or history carries over to the
    // next one.
    VlessTransportFailures ipv4(QStringLiteral("203.0.113.7:443"), timings);
    VlessTransportFailures ipv6(QStringLiteral("[2001:db8::7]:8443"), timings);
    milliseconds now{0};
    int reports = 0;
    for (const QString &line : lines) {
        classify(line);
        // The clock accumulates and never runs back: a line starting with 'A' (65) adds 1 second,
        // an empty line none.
        now += seconds(line.isEmpty() ? 0 : line.front().unicode() % 64);
        for (VlessTransportFailures *detector : {&ipv4, &ipv6}) {
            // Read before observe(), which may set the latch; a report must coincide with the
            // change from unlatched to latched.
            const bool wasLatched = detector->latched();
            const bool stalled = detector->observe(line, now);
            FUZZ_CHECK(!(stalled && wasLatched));
            FUZZ_CHECK(stalled == (detector->latched() && !wasLatched));
            FUZZ_CHECK(detector->recent().size() <= timings.stalledConnections);
            reports += stalled ? 1 : 0;
        }
    }
    // Nothing here restarts a detector, so the two together may report at most twice.
    FUZZ_CHECK(reports <= 2);
    return 0;
}
