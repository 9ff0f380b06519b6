/*
 * Runs the core once with `version` and turns its standard output into a CoreVersion. One
 * Completion ends the wait on an exit or a failed launch, and a time limit covers the rest. The
 * order afterwards matters: the signals are cut, the results are read off the process, and only
 * then does killAndReap take it over. Errors are thrown after that, so a started run is reaped
 * whether it succeeded or not.
 */
#include "client/tunnel/core_version.h"

#include "client/core/async.h"
#include "client/core/errors.h"
#include "client/core/process_end.h"

#include <QFileInfo>
#include <QProcess>

#include <memory>

namespace orvel {

namespace {

// Output beyond this is not a version text; it is not kept.
constexpr qint64 kMaxOutput = 16 * 1024;

// Wraps the Completion in a task for withTimeout; the by-value parameter gives the frame its own
// copy.
QCoro::Task<> awaitFinished(Completion<> finished) {
    co_await finished;
}

} // namespace

std::optional<CoreVersion> parseCoreVersion(const QString &output) {
    static const QString kVersionPrefix = QStringLiteral("sing-box version ");
    static const QString kEnvironmentPrefix = QStringLiteral("Environment: ");
    std::optional<CoreVersion> found;
    for (const QString &raw : output.split(QLatin1Char('\n'))) {
        const QString line = raw.trimmed();
        if (!found) {
            if (line.isEmpty()) {
                continue;
            }
            // The version line comes first; anything else first is not this command's answer.
            if (!line.startsWith(kVersionPrefix)) {
                return std::nullopt;
            }
            // Cores before 1.0 wrote "sing-box version X (go1.x os/arch)" on one line.
            QString rest = line.mid(kVersionPrefix.size()).trimmed();
            QString environment;
            // For "0.9.1 (go1.17 linux/amd64)" `open` is 5 and the size 26, so 18 characters from
            // position 7 give the environment and the first 5 the version. Without the closing
            // bracket the environment stays empty, but the version is still cut at 5.
            if (const qsizetype open = rest.indexOf(QStringLiteral(" (")); open > 0) {
                if (rest.endsWith(QLatin1Char(')'))) {
                    environment = rest.mid(open + 2, rest.size() - open - 3).trimmed();
                }
                rest = rest.left(open);
            }
            if (rest.isEmpty()) {
                return std::nullopt;
            }
            found = CoreVersion{rest, environment};
            continue;
        }
        // Other lines after the version are passed over. An environment found here replaces one
        // taken from the brackets.
        if (line.startsWith(kEnvironmentPrefix)) {
            found->environment = line.mid(kEnvironmentPrefix.size()).trimmed();
            break;
        }
    }
    return found;
}

QCoro::Task<CoreVersion> readCoreVersion(QString corePath, CoreVersionTimings timings) {
    if (!QFileInfo(corePath).isFile()) {
        throw FormatError(QStringLiteral("coreMissing"));
    }
    auto process = std::make_unique<QProcess>();
    process->setProgram(corePath);
    process->setArguments({QStringLiteral("version")});
    process->setWorkingDirectory(QFileInfo(corePath).absolutePath());
    // Errors and warnings of the core are not part of the answer.
    process->setProcessChannelMode(QProcess::SeparateChannels);
    // The core sees the end of its input at once and cannot sit waiting for some.
    process->setStandardInputFile(QProcess::nullDevice());
    Completion<> finished;
    auto launchFailed = std::make_shared<bool>(false);
    QObject::connect(process.get(), &QProcess::finished, process.get(),
                     [finished]() mutable { finished.complete(); });
    // QProcess does not emit finished when the program could not be started, so this slot has to
    // end the wait. A crash does emit finished, which is why other errors are ignored here. Both
    // connections come before start() so that no early signal is lost.
    QObject::connect(process.get(), &QProcess::errorOccurred, process.get(),
                     [finished, launchFailed](QProcess::ProcessError error) mutable {
                         if (error == QProcess::FailedToStart) {
                             *launchFailed = true;
                             finished.complete();
                         }
                     });
    process->start();
    bool inTime = true;
    try {
        co_await withTimeout(awaitFinished(finished), timings.timeout);
    } catch (const TimeoutError &) {
        inTime = false;
    }
    process->disconnect();
    // The wait given up on at the limit must still end, or its frame stays behind.
    finished.complete();
    // Everything needed is read before the move below empties `process`. After a timeout the exit
    // status and code mean nothing, so `inTime` is tested before they are used.
    const bool normal = process->exitStatus() == QProcess::NormalExit;
    const int code = process->exitCode();
    const QString output = QString::fromUtf8(process->read(kMaxOutput));
    const bool failedToStart = *launchFailed;
    co_await killAndReap(std::move(process), timings.reapWait);
    if (failedToStart) {
        throw FormatError(QStringLiteral("coreLaunch"));
    }
    if (!inTime) {
        throw FormatError(QStringLiteral("coreVersionTimeout"));
    }
    std::optional<CoreVersion> version;
    if (normal && code == 0) {
        version = parseCoreVersion(output);
    }
    if (!version) {
        throw FormatError(QStringLiteral("coreVersionFailed"));
    }
    co_return CoreVersion(*version);
}

} // namespace orvel
