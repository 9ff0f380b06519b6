#pragma once

// Asks the sing-box core which version it is (`sing-box version`), as the diagnostics show it.
// The core runs as a child process and is waited for without blocking the event loop.

#include <QCoroTask>
#include <QString>

#include <chrono>
#include <optional>

namespace orvel {

struct CoreVersionTimings {
    // The whole run, from the start to the exit.
    std::chrono::milliseconds timeout{5000};
    // How long a killed core is waited for before it is left to end by itself.
    std::chrono::milliseconds reapWait{1000};
};

// What the core says about itself: "1.13.2" and "go1.24.11 linux/amd64".
struct CoreVersion {
    QString version;
    QString environment;

    bool operator==(const CoreVersion &) const = default;
};

// Reads the output of `version`: the first line "sing-box version X", then the optional
// "Environment: …" line. Nothing when there is no version line.
std::optional<CoreVersion> parseCoreVersion(const QString &output);

// Runs `corePath version` in the core's folder. Fails with FormatError "coreMissing" (no such
// file), "coreLaunch" (it cannot be started), "coreVersionTimeout" (no exit in time; the core is
// killed) or "coreVersionFailed" (a non-zero exit, a crash or no version line).
QCoro::Task<CoreVersion> readCoreVersion(QString corePath, CoreVersionTimings timings = {});

} // namespace orvel
