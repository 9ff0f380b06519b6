#pragma once

// Runs the sing-box core for one connection attempt: resolves the server, writes the runtime
// configuration, has the core check it, starts it, has the host guard it, classifies its output
// until it reports that it has started, verifies the tunnel, and then keeps watching the output
// for a stalled proxy. Every failure is one error key; most also leave a line in the failure
// log `vpn-error.txt`.

#include "client/core/async.h"
#include "client/core/clock.h"
#include "client/tunnel/tunnel_engine.h"
#include "client/tunnel/windows_tunnel_check.h"

#include <QDir>
#include <QHostAddress>
#include <QString>
#include <QStringList>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

class QProcess;

namespace orvel {

class MethodChannel;

struct SingBoxEngineTimings {
    std::chrono::milliseconds resolveTimeout{6000};
    std::chrono::milliseconds checkTimeout{8000};
    std::chrono::milliseconds guardExitWait{500};
    std::chrono::milliseconds startedTimeout{20000};
    std::chrono::milliseconds firstTunnelTimeout{3000};
    std::chrono::milliseconds secondTunnelTimeout{5000};
    std::chrono::milliseconds tunnelRetryPause{650};
    std::chrono::milliseconds outputDrainWait{1000};
    // A stop asks the core to end (SIGTERM, where there is one), gives it this long to take
    // its routes down, then kills it and waits up to stopTimeout for the exit.
    std::chrono::milliseconds stopGrace{2000};
    std::chrono::milliseconds stopTimeout{5000};
    // How long a killed check process is waited for before it is left to end by itself.
    std::chrono::milliseconds reapWait{1000};
};

// What the engine works with; the defaults are the running program's own.
struct SingBoxEnvironment {
    // The core executable: `core/sing-box` (`core\sing-box.exe`) beside the running program.
    QString corePath;
    // The application data folder, asked afresh for every engine.
    QDir dataDirectory;
    // The window channel on which the host guards the core.
    MethodChannel *channel = nullptr;
    const Clock *clock = nullptr;
    // Makes one tunnel verification with the given time limit.
    std::function<std::unique_ptr<WindowsTunnelCheck>(std::chrono::milliseconds)> tunnelCheck;

    static SingBoxEnvironment defaults(MethodChannel *channel);
};

// Cuts the core's output into lines. A line that never ends is handed on in pieces of at most
// kMaxLine bytes, so a core printing without newlines cannot grow the buffer without bound.
class CoreLineBuffer {
public:
    static constexpr qsizetype kMaxLine = 64 * 1024;
    // The complete lines in what has arrived so far; with final, also what is left.
    QStringList take(const QByteArray &data, bool final);

private:
    QByteArray m_pending;
};

class SingBoxEngine final : public TunnelEngine,
                            public std::enable_shared_from_this<SingBoxEngine> {
public:
    // Always held by a shared pointer: the core's exit is handled after callers have let go.
    static std::shared_ptr<SingBoxEngine> create(TunnelEngineSettings settings,
                                                 SingBoxEnvironment environment,
                                                 SingBoxEngineTimings timings = {});
    ~SingBoxEngine() override;

    QCoro::Task<> start(VlessProfile profile, SplitTunnelConfig splitTunnel, QStringList dnsServers,
                        std::function<void()> onUnexpectedExit) override;
    QCoro::Task<> stop() override;
    // The start's verification again, its failures logged with stage "recheck". One at a time:
    // a second call while one runs answers nothing.
    QCoro::Task<std::optional<QString>> verifyAgain() override;
    std::optional<QString> exitAddress() const override { return m_exitAddress; }

    // Appends one line to the failure log through the one chain of the whole process; never
    // fails. `number`, when given, is written in parentheses.
    QCoro::Task<> _recordFailure(QString stage, QString key, std::optional<qint64> number = {});
    // Completes once every failure-log write requested so far has been made.
    static Completion<> failureLogIdle();
    // The failure log's file, for this engine's data folder.
    QString failureLogPath() const;
    // The failure log's file in a data folder.
    static QString failureLogFile(const QDir &dataDirectory);
    // Deletes every file in the runtime folder of `dataDirectory`: configurations of cores
    // that a killed copy of the program left behind.
    static void sweepRuntimeFolder(const QDir &dataDirectory);
    // The runtime configuration file of this engine (empty before it is named).
    const QString &configFile() const { return m_configFile; }

    bool isStopping() const { return m_stopping; }

    struct StartState;

private:
    SingBoxEngine(TunnelEngineSettings settings, SingBoxEnvironment environment,
                  SingBoxEngineTimings timings);

    QCoro::Task<QHostAddress> _resolveEndpoint(QString host);
    QCoro::Task<bool> _runCheck();
    // One tunnel verification with the time limit of attempt 1 or 2.
    QCoro::Task<std::optional<QString>> _verifyOnce(int attempt);
    void _handleLine(const std::shared_ptr<StartState> &state, const QString &line);
    void _drain(const std::shared_ptr<StartState> &state, int channel, bool final);
    static QCoro::Task<> _onExit(std::shared_ptr<SingBoxEngine> self,
                                 std::shared_ptr<StartState> state, int exitCode);
    static QCoro::Task<> _runStop(std::shared_ptr<SingBoxEngine> self, Completion<> result);
    QCoro::Task<> _stop();
    void _logDetached(QString stage, QString key, std::optional<qint64> number = {});

    TunnelEngineSettings m_settings;
    SingBoxEnvironment m_env;
    SingBoxEngineTimings m_timings;

    std::unique_ptr<QProcess> m_process;
    std::unique_ptr<QProcess> m_checkProcess;
    // Whether the core's process could be launched (true once it runs).
    Completion<bool> m_launched = Completion<bool>::completed(false);
    QString m_configFile;
    Completion<> m_configWrite = Completion<>::completed();
    bool m_stopping = false;
    std::optional<Completion<>> m_stopResult;
    std::shared_ptr<WindowsTunnelCheck> m_tunnelCheck;
    std::shared_ptr<StartState> m_state;
    std::function<void()> m_onUnexpectedExit;
    // Whether the routing mode of this start has the tunnel verified.
    bool m_verifies = false;
    std::optional<QString> m_exitAddress;
};

} // namespace orvel
