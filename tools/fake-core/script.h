#pragma once

// The behaviour a test asks of the stand-in core; the format is described in README.md.

#include <QString>
#include <QStringList>

#include <optional>

namespace fakecore {

enum class TunMode { automatic, on, off };

struct Script {
    int checkDelayMs = 0;
    std::optional<int> checkExitCode;
    QString checkExitText;

    QStringList stderrBeforeStart;
    QStringList stdoutBeforeStart;
    std::optional<int> exitCode;
    QString exitText;
    int startDelayMs = 0;
    bool neverStart = false;
    QStringList afterStart;
    std::optional<int> dieAfterMs;
    int dieCode = 1;
    int stallCount = 0;
    int stallDelayMs = 0;
    int stallGapMs = 100;
    int termDelayMs = 0;
    TunMode tun = TunMode::automatic;
    int dnsFailFirst = 0;
    bool dnsOff = false;
    QString recordPath;

    // `version`: how long it takes, and an early exit instead of the version text.
    int versionDelayMs = 0;
    std::optional<int> versionExitCode;
    QString versionExitText;
};

// Reads the script named by ORVEL_FAKE_CORE_SCRIPT, else `fake-core-script.txt` beside the
// program, else gives the default script (start at once). Fails with a message on a bad script.
struct ScriptResult {
    Script script;
    QString error;
};
ScriptResult loadScript(const QString &programDir);

// Expands a named early exit of `exit-preset` into its FATAL text; empty for an unknown name.
QString presetExitText(const QString &name);

} // namespace fakecore
