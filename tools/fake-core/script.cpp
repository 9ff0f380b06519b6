/*
 * Turns a line-based text script into a Script value that sets delays, output, exits and DNS and
 * tun behaviour. loadScript picks the file, splits each line into a word and its arguments, and
 * fills one field group per recognised word. The first line it cannot use ends the parse with an
 * error that gives path and line number. presetExitText serves both as the table of canned exit
 * messages and, through its empty result, as the test for a valid preset name.
 */
#include "script.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHash>

namespace fakecore {

namespace {

const QString kTun =
    QStringLiteral("start service: start inbound/tun[tun-in]: configure tun interface: ");

// Accepts whole numbers from zero up. The target is overwritten even on failure (with 0 for text
// that is no number), so callers must act on the return value.
bool toInt(const QString &text, int &out) {
    bool ok = false;
    out = text.toInt(&ok);
    return ok && out >= 0;
}

} // namespace

QString presetExitText(const QString &name) {
    static const QHash<QString, QString> presets = {
        {QStringLiteral("access-denied"), kTun + QStringLiteral("Access is denied.")},
        {QStringLiteral("driver-blocked"),
         kTun + QStringLiteral("create adapter: The installation of this device is forbidden by "
                               "system policy. Contact your system administrator. (0xE0000248)")},
        {QStringLiteral("adapter-busy"),
         kTun + QStringLiteral("create adapter: Cannot create a file when that file already "
                               "exists. (0x000000B7)")},
        {QStringLiteral("adapter-not-ready"),
         kTun + QStringLiteral("The device is not ready for use.")},
        {QStringLiteral("wintun-session"),
         kTun + QStringLiteral("wintun: StartSession: A device attached to the system is not "
                               "functioning. (0x0000001F)")},
        {QStringLiteral("address-in-use"),
         QStringLiteral("start service: start inbound/tun[tun-in]: listen udp 172.29.255.2:53: "
                        "bind: Only one usage of each socket address (protocol/network "
                        "address/port) is normally permitted.")},
        {QStringLiteral("network-unreachable"),
         QStringLiteral("start service: start dns/https[dns-proxy]: dial tcp 1.1.1.1:443: "
                        "connect: network is unreachable")},
        {QStringLiteral("operation-not-permitted"),
         kTun + QStringLiteral("operation not permitted")},
    };
    // An unknown name yields an empty string, which loadScript treats as a bad line, so no preset
    // may have an empty text.
    return presets.value(name);
}

ScriptResult loadScript(const QString &programDir) {
    ScriptResult result;
    QString path = qEnvironmentVariable("ORVEL_FAKE_CORE_SCRIPT");
    // A path given by the environment must be readable, while an absent default file just means
    // the default script, with tun left automatic.
    const bool named = !path.isEmpty();
    if (!named) {
        path = QDir(programDir).filePath(QStringLiteral("fake-core-script.txt"));
        if (!QFileInfo::exists(path)) {
            return result;
        }
    }
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly | QIODevice::Text)) {
        result.error = QStringLiteral("fake core script %1: cannot be read").arg(path);
        return result;
    }
    // A script chooses its behaviour explicitly; only the demo's scriptless run touches the
    // network by default.
    result.script.tun = TunMode::off;
    Script &s = result.script;
    int lineNumber = 0;
    while (!file.atEnd()) {
        // Counted before blank and comment lines are skipped, so the number in an error matches
        // the one in an editor.
        ++lineNumber;
        const QString line = QString::fromUtf8(file.readLine()).trimmed();
        if (line.isEmpty() || line.startsWith('#')) {
            continue;
        }
        // Only a space ends the word; a tab after it would become part of the word and make the
        // line unusable.
        const qsizetype space = line.indexOf(' ');
        const QString word = space < 0 ? line : line.left(space);
        // Free text is taken from rest, which keeps inner spacing, while args drops it. For "exit
        // 3 no  route", args[0] is "3" and the exit text is "no  route" with both spaces.
        const QString rest = space < 0 ? QString() : line.mid(space + 1).trimmed();
        const QStringList args = rest.split(' ', Qt::SkipEmptyParts);
        // Only records the error; the check at the end of the loop body does the return.
        auto bad = [&] {
            result.error = QStringLiteral("fake core script %1:%2: cannot use \"%3\"")
                               .arg(path)
                               .arg(lineNumber)
                               .arg(line);
        };
        int number = 0;
        // Argument checks are part of each condition, so a known word with wrong arguments falls
        // through to the final else and is reported like an unknown one.
        if (word == QLatin1String("check-delay") && args.size() == 1 && toInt(args[0], number)) {
            s.checkDelayMs = number;
        } else if (word == QLatin1String("check-exit") && !args.isEmpty() &&
                   toInt(args[0], number)) {
            // The field is optional, so "check-exit 0" differs from no check-exit line at all.
            s.checkExitCode = number;
            s.checkExitText = rest.mid(args[0].size()).trimmed();
        } else if (word == QLatin1String("print") && !rest.isEmpty()) {
            // Repeated lines add up in order here, whereas a repeated single-value word replaces
            // the earlier value.
            s.stderrBeforeStart.append(rest);
        } else if (word == QLatin1String("print-stdout") && !rest.isEmpty()) {
            s.stdoutBeforeStart.append(rest);
        } else if (word == QLatin1String("exit") && !args.isEmpty() && toInt(args[0], number)) {
            s.exitCode = number;
            s.exitText = rest.mid(args[0].size()).trimmed();
        } else if (word == QLatin1String("exit-preset") && args.size() == 1 &&
                   !presetExitText(args[0]).isEmpty()) {
            // Fills the same fields as "exit", so the later of the two lines wins.
            s.exitCode = 1;
            s.exitText = presetExitText(args[0]);
        } else if (word == QLatin1String("start-delay") && args.size() == 1 &&
                   toInt(args[0], number)) {
            s.startDelayMs = number;
        } else if (word == QLatin1String("no-start") && args.isEmpty()) {
            s.neverStart = true;
        } else if (word == QLatin1String("after-start") && !rest.isEmpty()) {
            s.afterStart.append(rest);
        } else if (word == QLatin1String("die-after") && (args.size() == 1 || args.size() == 2) &&
                   toInt(args[0], number)) {
            s.dieAfterMs = number;
            // "die-after 500 3" stores 500 and code 3; "die-after 500" leaves dieCode as it was, 1
            // by default.
            if (args.size() == 2 && !toInt(args[1], s.dieCode)) {
                bad();
            }
        } else if (word == QLatin1String("stall") && args.size() >= 1 && args.size() <= 3 &&
                   toInt(args[0], s.stallCount)) {
            // Omitted values keep their current setting: "stall 3 200" gives count 3, delay 200
            // and the default gap of 100.
            if ((args.size() >= 2 && !toInt(args[1], s.stallDelayMs)) ||
                (args.size() == 3 && !toInt(args[2], s.stallGapMs))) {
                bad();
            }
        } else if (word == QLatin1String("term-delay") && args.size() == 1 &&
                   toInt(args[0], number)) {
            s.termDelayMs = number;
        } else if (word == QLatin1String("tun") && args.size() == 1 &&
                   (args[0] == QLatin1String("on") || args[0] == QLatin1String("off") ||
                    args[0] == QLatin1String("auto"))) {
            s.tun = args[0] == QLatin1String("on")    ? TunMode::on
                    : args[0] == QLatin1String("off") ? TunMode::off
                                                      : TunMode::automatic;
        } else if (word == QLatin1String("dns-fail-first") && args.size() == 1 &&
                   toInt(args[0], number)) {
            s.dnsFailFirst = number;
        } else if (word == QLatin1String("dns-off") && args.isEmpty()) {
            s.dnsOff = true;
        } else if (word == QLatin1String("version-delay") && args.size() == 1 &&
                   toInt(args[0], number)) {
            s.versionDelayMs = number;
        } else if (word == QLatin1String("version-exit") && !args.isEmpty() &&
                   toInt(args[0], number)) {
            s.versionExitCode = number;
            s.versionExitText = rest.mid(args[0].size()).trimmed();
        } else if (word == QLatin1String("record") && !rest.isEmpty()) {
            // Takes the whole rest, so the path may contain spaces.
            s.recordPath = rest;
        } else {
            bad();
        }
        // Settings from earlier lines stay in result.script, so a caller must look at error before
        // using it.
        if (!result.error.isEmpty()) {
            return result;
        }
    }
    return result;
}

} // namespace fakecore
