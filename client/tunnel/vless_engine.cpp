#include "client/tunnel/vless_engine.h"

#include "client/channel/method_channel.h"
#include "client/core/prefs.h"
#include "client/core/process_end.h"
#include "client/tunnel/vless_config.h"
#include "client/tunnel/vpn_startup.h"

#include <QCoreApplication>
#include <QFile>
#include <QFileInfo>
#include <QHostInfo>
#include <QProcess>
#include <QSaveFile>

#include <cerrno>

#ifdef Q_OS_LINUX
#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>
#endif

namespace orvel {

namespace {

const QString kCoreStartupTimeout = QStringLiteral("coreStartupTimeout");
const QString kCoreLaunch = QStringLiteral("coreLaunch");
const QString kCoreConfig = QStringLiteral("coreConfig");
const QString kCoreFailed = QStringLiteral("coreFailed");
const QString kNetworkUnavailable = QStringLiteral("vpnNetworkUnavailable");
const QString kCancelled = QStringLiteral("cancelled");
constexpr qint64 kLogTrimSize = 16384;

// The one chain of failure-log writes of the whole process.
SerialQueue &failureLog() {
    static SerialQueue queue;
    return queue;
}

template <typename T> QCoro::Task<T> awaitCompletion(Completion<T> completion) {
    co_return co_await completion;
}

// Waits at most `limit`; true when the completion came first (whatever its result).
QCoro::Task<bool> settledWithin(Completion<> completion, std::chrono::milliseconds limit) {
    try {
        co_await withTimeout(awaitCompletion(completion), limit);
    } catch (const TimeoutError &) {
        co_return false;
    } catch (...) {
    }
    co_return true;
}

// The system's error number for a program that cannot be launched. QProcess keeps only the
// system's message for it (as the end of its error text), so the number is found by its message.
std::optional<qint64> launchErrorCode(const QString &program, const QString &errorText) {
    std::optional<qint64> found;
    qsizetype matched = 0;
#ifdef Q_OS_WIN
    // File or path not found, access denied, out of memory, sharing violation, not a valid
    // program, wrong machine type, virus, elevation required, blocked by group policy, corrupt
    // file, blocked by application control.
    static constexpr int kCandidates[] = {2, 3, 5, 8, 32, 193, 216, 225, 740, 1260, 1392, 4551};
    for (const int code : kCandidates) {
#else
    for (int code = 1; code < 134; ++code) {
#endif
        // The longest message wins: "I/O error" is also the end of "Remote I/O error".
        const QString message = qt_error_string(code);
        if (!message.isEmpty() && errorText.endsWith(message) && message.size() > matched) {
            found = code;
            matched = message.size();
        }
    }
    if (found) {
        return found;
    }
    const QFileInfo info(program);
    if (!info.exists()) {
        return ENOENT;
    }
    if (!info.isExecutable() || info.isDir()) {
        return EACCES;
    }
    return std::nullopt;
}

void configureCoreProcess(QProcess &process, const QString &corePath) {
    process.setProgram(corePath);
    process.setWorkingDirectory(QFileInfo(corePath).absolutePath());
#ifdef Q_OS_LINUX
    // The core must not outlive this process, even when it is killed.
    const pid_t parent = ::getpid();
    process.setChildProcessModifier([parent] {
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        // Ended between fork and prctl: the signal would never come.
        if (::getppid() != parent) {
            ::_exit(127);
        }
    });
#endif
}

void writeLogLine(const QString &path, const QByteArray &line) {
    QFile file(path);
    if (file.exists() && file.size() >= kLogTrimSize && file.open(QIODevice::ReadOnly)) {
        QList<QByteArray> lines = file.readAll().split('\n');
        file.close();
        if (!lines.isEmpty() && lines.last().isEmpty()) {
            lines.removeLast();
        }
        const qsizetype skip = lines.size() / 2;
        QByteArray kept;
        for (qsizetype i = skip; i < lines.size(); ++i) {
            kept += lines[i] + '\n';
        }
        QSaveFile rewrite(path);
        if (rewrite.open(QIODevice::WriteOnly)) {
            rewrite.write(kept);
            rewrite.commit();
        }
    }
    QFile append(path);
    if (append.open(QIODevice::Append)) {
        append.write(line);
    }
}

QCoro::Task<> writeLogStep(QString path, QByteArray line) {
    QDir().mkpath(QFileInfo(path).absolutePath());
    writeLogLine(path, line);
    co_return;
}

} // namespace

struct SingBoxEngine::StartState {
    Completion<std::optional<QString>> started;
    std::optional<QString> startupKey;
    std::optional<QString> adapterKey;
    std::optional<QString> adapterOperation;
    std::optional<qint64> adapterCode;
    std::optional<QString> exitKey;
    bool exited = false;
    bool running = false;
    QSet<QString> loggedTrafficKeys;
    VlessTransportFailures transportFailures;
    Completion<> outputDrained;
    Completion<> processFinished;
    Completion<> exitHandled;
    CoreLineBuffer pending[2];

    explicit StartState(const QString &endpoint) : transportFailures(endpoint) {}
};

QStringList CoreLineBuffer::take(const QByteArray &data, bool final) {
    m_pending += data;
    QStringList lines;
    qsizetype start = 0;
    const auto cut = [&](qsizetype end, qsizetype next) {
        QByteArray line = m_pending.mid(start, end - start);
        if (line.endsWith('\r')) {
            line.chop(1);
        }
        lines.append(QString::fromUtf8(line));
        start = next;
    };
    for (;;) {
        const qsizetype end = m_pending.indexOf('\n', start);
        if (end >= 0 && end - start <= kMaxLine) {
            cut(end, end + 1);
        } else if (m_pending.size() - start > kMaxLine) {
            cut(start + kMaxLine, start + kMaxLine);
        } else {
            break;
        }
    }
    m_pending.remove(0, start);
    if (final && !m_pending.isEmpty()) {
        lines.append(QString::fromUtf8(std::exchange(m_pending, {})));
    }
    return lines;
}

SingBoxEnvironment SingBoxEnvironment::defaults(MethodChannel *channel) {
    SingBoxEnvironment env;
#ifdef Q_OS_WIN
    const QString name = QStringLiteral("core/sing-box.exe");
#else
    const QString name = QStringLiteral("core/sing-box");
#endif
    env.corePath = QDir(QCoreApplication::applicationDirPath()).filePath(name);
    env.dataDirectory = PrefsStore::windowsDirectory();
    env.channel = channel;
    env.clock = &SystemClock::instance();
    env.tunnelCheck = [](std::chrono::milliseconds timeout) {
        return std::make_unique<WindowsTunnelCheck>(timeout);
    };
    return env;
}

std::shared_ptr<SingBoxEngine> SingBoxEngine::create(TunnelEngineSettings settings,
                                                     SingBoxEnvironment environment,
                                                     SingBoxEngineTimings timings) {
    return std::shared_ptr<SingBoxEngine>(
        new SingBoxEngine(std::move(settings), std::move(environment), timings));
}

SingBoxEngine::SingBoxEngine(TunnelEngineSettings settings, SingBoxEnvironment environment,
                             SingBoxEngineTimings timings)
    : m_settings(std::move(settings)), m_env(std::move(environment)), m_timings(timings) {
    if (!m_env.clock) {
        m_env.clock = &SystemClock::instance();
    }
    if (!m_env.tunnelCheck) {
        m_env.tunnelCheck = [](std::chrono::milliseconds timeout) {
            return std::make_unique<WindowsTunnelCheck>(timeout);
        };
    }
}

SingBoxEngine::~SingBoxEngine() {
    // Only reached when nothing waits on this engine any more; a core still running is ended
    // here so it never outlives its supervisor.
    killDetached(std::move(m_process));
    killDetached(std::move(m_checkProcess));
    if (m_state) {
        m_state->started.complete(kCancelled);
        m_state->processFinished.complete();
        m_state->outputDrained.complete();
        m_state->exitHandled.complete();
    }
}

void SingBoxEngine::sweepRuntimeFolder(const QDir &dataDirectory) {
    const QDir runtime(dataDirectory.filePath(QStringLiteral("runtime")));
    const QFileInfoList files =
        runtime.entryInfoList(QDir::Files | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
    for (const QFileInfo &file : files) {
        QFile::remove(file.absoluteFilePath());
    }
}

QString SingBoxEngine::failureLogPath() const {
    return failureLogFile(m_env.dataDirectory);
}

QString SingBoxEngine::failureLogFile(const QDir &dataDirectory) {
    return dataDirectory.filePath(QStringLiteral("vpn-error.txt"));
}

Completion<> SingBoxEngine::failureLogIdle() {
    return failureLog().idle();
}

QCoro::Task<> SingBoxEngine::_recordFailure(QString stage, QString key,
                                            std::optional<qint64> number) {
    QString line =
        m_env.clock->nowUtc().toLocalTime().toString(QStringLiteral("yyyy-MM-ddTHH:mm:ss.zzz")) +
        ' ' + stage + ' ' + key;
    if (number) {
        line += QStringLiteral(" (%1)").arg(*number);
    }
    line += '\n';
    const QString path = failureLogPath();
    const QByteArray bytes = line.toUtf8();
    // The step is built outside the await: g++ 12 destroys closures in an await's full
    // expression twice.
    auto step = [path, bytes] { return writeLogStep(path, bytes); };
    QCoro::Task<> write = failureLog().run(std::move(step));
    co_await write;
}

void SingBoxEngine::_logDetached(QString stage, QString key, std::optional<qint64> number) {
    startDetached(_recordFailure(std::move(stage), std::move(key), number), "failure log");
}

QCoro::Task<QHostAddress> SingBoxEngine::_resolveEndpoint(QString host) {
    QHostAddress literal;
    if (literal.setAddress(host)) {
        co_return literal;
    }
    Completion<QHostInfo> answer;
    const int id = QHostInfo::lookupHost(
        host, qApp, [answer](const QHostInfo &info) mutable { answer.complete(info); });
    QHostInfo info;
    try {
        info = co_await withTimeout(awaitCompletion(answer), m_timings.resolveTimeout);
    } catch (const TimeoutError &) {
        QHostInfo::abortHostLookup(id);
        answer.complete(QHostInfo());
        throw FormatError(kNetworkUnavailable);
    }
    if (info.error() != QHostInfo::NoError || info.addresses().isEmpty()) {
        throw FormatError(kNetworkUnavailable);
    }
    for (const QHostAddress &address : info.addresses()) {
        if (address.protocol() == QAbstractSocket::IPv4Protocol) {
            co_return address;
        }
    }
    co_return info.addresses().first();
}

QCoro::Task<bool> SingBoxEngine::_runCheck() {
    m_checkProcess = std::make_unique<QProcess>();
    QProcess *process = m_checkProcess.get();
    configureCoreProcess(*process, m_env.corePath);
    process->setArguments({QStringLiteral("check"), QStringLiteral("-c"), m_configFile});
    Completion<> finished;
    bool launchFailed = false;
    QObject::connect(process, &QProcess::finished, process,
                     [finished]() mutable { finished.complete(); });
    QObject::connect(process, &QProcess::errorOccurred, process,
                     [finished, &launchFailed](QProcess::ProcessError error) mutable {
                         if (error == QProcess::FailedToStart) {
                             launchFailed = true;
                             finished.complete();
                         }
                     });
    process->start();
    const bool inTime = co_await settledWithin(finished, m_timings.checkTimeout);
    // Whatever happened, this check's process is not needed any more.
    process->disconnect();
    finished.complete();
    auto done = std::move(m_checkProcess);
    const QString errorText = done->errorString();
    const int code = done->exitStatus() == QProcess::NormalExit ? done->exitCode() : -1;
    co_await killAndReap(std::move(done), m_timings.reapWait);
    if (m_stopping) {
        co_return false;
    }
    std::optional<QString> failure;
    if (!inTime) {
        co_await _recordFailure(QStringLiteral("check"), kCoreStartupTimeout);
        failure = kCoreStartupTimeout;
    } else if (launchFailed) {
        co_await _recordFailure(QStringLiteral("launch-check"), kCoreLaunch,
                                launchErrorCode(m_env.corePath, errorText));
        failure = kCoreLaunch;
    } else if (code != 0) {
        co_await _recordFailure(QStringLiteral("check"), kCoreConfig, code);
        failure = kCoreConfig;
    }
    // A stop may have come while the line was written.
    if (m_stopping) {
        co_return false;
    }
    if (failure) {
        throw FormatError(*failure);
    }
    co_return true;
}

void SingBoxEngine::_drain(const std::shared_ptr<StartState> &state, int channel, bool final) {
    QProcess *process = m_process.get();
    if (!process) {
        return;
    }
    process->setReadChannel(channel == 0 ? QProcess::StandardOutput : QProcess::StandardError);
    for (const QString &line : state->pending[channel].take(process->readAll(), final)) {
        _handleLine(state, line);
    }
}

void SingBoxEngine::_handleLine(const std::shared_ptr<StartState> &state, const QString &line) {
    const QString lower = line.toLower();
    if (lower.contains(QLatin1String("sing-box started"))) {
        state->started.complete(std::nullopt);
    }
    if (!state->started.isDone()) {
        if (auto key = classifyVpnStartupError(line)) {
            state->startupKey = key;
        }
        const auto adapterError = classifyWindowsAdapterError(line);
        if (state->adapterKey != QStringLiteral("coreDriverBlocked") && adapterError) {
            state->adapterKey = adapterError;
        }
        if (auto operation = windowsAdapterOperation(line)) {
            if (lower.startsWith(QLatin1String("fatal")) ||
                lower.startsWith(QLatin1String("error")) || adapterError) {
                if (auto code = windowsAdapterErrorCode(line)) {
                    state->adapterOperation = operation;
                    state->adapterCode = code;
                } else if (!state->adapterCode) {
                    state->adapterOperation = operation;
                }
            }
        }
    }
    if (!lower.contains(QLatin1String("outbound/vless")) &&
        !lower.contains(QLatin1String("dns:"))) {
        return;
    }
    if (auto key = classifyVpnTrafficError(line);
        key && !m_stopping && !state->loggedTrafficKeys.contains(*key)) {
        state->loggedTrafficKeys.insert(*key);
        _logDetached(QStringLiteral("traffic"), *key);
    }
    if (state->running && !m_stopping &&
        state->transportFailures.observe(line, m_env.clock->elapsed())) {
        if (m_settings.onStall && m_settings.onStall()) {
            _logDetached(QStringLiteral("recovery"), QStringLiteral("vless-stalled"));
        }
    }
}

QCoro::Task<> SingBoxEngine::_onExit(std::shared_ptr<SingBoxEngine> self,
                                     std::shared_ptr<StartState> state, int exitCode) {
    state->exited = true;
    if (self->m_tunnelCheck) {
        self->m_tunnelCheck->close();
    }
    co_await settledWithin(state->outputDrained, self->m_timings.outputDrainWait);
    if (self->m_stopping) {
        state->started.complete(kCancelled);
        state->exitHandled.complete();
        co_return;
    }
    state->exitKey = state->adapterKey   ? state->adapterKey
                     : state->startupKey ? state->startupKey
                                         : std::optional<QString>(kCoreFailed);
    if (state->adapterOperation) {
        co_await self->_recordFailure(QStringLiteral("adapter"), *state->adapterOperation,
                                      state->adapterCode);
    }
    co_await self->_recordFailure(QStringLiteral("exit"), *state->exitKey, exitCode);
    if (!state->started.complete(state->exitKey)) {
        if (state->running && !self->m_stopping && self->m_onUnexpectedExit) {
            self->m_onUnexpectedExit();
        }
    }
    state->exitHandled.complete();
}

QCoro::Task<> SingBoxEngine::start(VlessProfile profile, SplitTunnelConfig splitTunnel,
                                   QStringList dnsServers, std::function<void()> onUnexpectedExit) {
    auto self = shared_from_this();
    if (m_stopping) {
        co_return;
    }
    if (!QFileInfo(m_env.corePath).isFile()) {
        throw FormatError(QStringLiteral("coreMissing"));
    }
    QHostAddress address;
    std::optional<FormatError> unresolved;
    try {
        address = co_await _resolveEndpoint(profile.host());
    } catch (const FormatError &error) {
        unresolved = error;
    }
    if (m_stopping) {
        co_return;
    }
    if (unresolved) {
        if (unresolved->message() == kNetworkUnavailable) {
            co_await _recordFailure(QStringLiteral("network"),
                                    QStringLiteral("endpoint-resolution"));
            if (m_stopping) {
                co_return;
            }
        }
        throw *unresolved;
    }

    const QString runtimeDir = m_env.dataDirectory.filePath(QStringLiteral("runtime"));
    QDir().mkpath(runtimeDir);
    QFile::setPermissions(runtimeDir, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    if (m_stopping) {
        co_return;
    }
    {
        const ordered_json document = buildVlessConfig(
            profile, dnsServers, splitTunnel, m_settings.interfaceName, address, m_settings.stack);
        qint64 micros = m_env.clock->nowUtc().toMSecsSinceEpoch() * 1000;
        // Two engines in the same millisecond must not share (and delete) one file.
        while (QFileInfo::exists(QDir(runtimeDir).filePath(QString::number(micros) + ".json"))) {
            ++micros;
        }
        m_configFile = QDir(runtimeDir).filePath(QString::number(micros) + ".json");
        Completion<> write;
        m_configWrite = write;
        QFile file(m_configFile);
        // The document holds the user's UUID: readable by the user only, from the first byte.
        if (file.open(QIODevice::WriteOnly | QIODevice::NewOnly) &&
            file.setPermissions(QFile::ReadOwner | QFile::WriteOwner)) {
            const QByteArray bytes = QByteArray::fromStdString(document.dump());
            const bool ok = file.write(bytes) == bytes.size() && file.flush();
            file.close();
            if (ok) {
                write.complete();
            }
        }
        if (!write.isDone()) {
            write.fail(std::make_exception_ptr(FormatError(kCoreFailed)));
        }
        co_await m_configWrite;
    }

    if (m_stopping) {
        co_return;
    }
    const bool checked = co_await _runCheck();
    if (!checked || m_stopping) {
        co_await stop();
        co_return;
    }

    const int port = profile.outbound().value("server_port", 0);
    const QString endpoint =
        (address.protocol() == QAbstractSocket::IPv6Protocol ? '[' + address.toString() + ']'
                                                             : address.toString()) +
        ':' + QString::number(port);
    auto state = std::make_shared<StartState>(endpoint);
    m_state = state;
    m_onUnexpectedExit = std::move(onUnexpectedExit);

    m_process = std::make_unique<QProcess>();
    QProcess *process = m_process.get();
    configureCoreProcess(*process, m_env.corePath);
    process->setArguments({QStringLiteral("run"), QStringLiteral("--disable-color"),
                           QStringLiteral("-c"), m_configFile});
    Completion<bool> launched;
    m_launched = launched;
    QObject::connect(process, &QProcess::started, process,
                     [launched]() mutable { launched.complete(true); });
    QObject::connect(process, &QProcess::errorOccurred, process,
                     [launched](QProcess::ProcessError error) mutable {
                         if (error == QProcess::FailedToStart) {
                             launched.complete(false);
                         }
                     });
    std::weak_ptr<SingBoxEngine> weak = self;
    QObject::connect(process, &QProcess::readyReadStandardOutput, process, [weak, state] {
        if (auto engine = weak.lock()) {
            engine->_drain(state, 0, false);
        }
    });
    QObject::connect(process, &QProcess::readyReadStandardError, process, [weak, state] {
        if (auto engine = weak.lock()) {
            engine->_drain(state, 1, false);
        }
    });
    QObject::connect(process, &QProcess::finished, process, [weak, state, process](int code) {
        auto engine = weak.lock();
        if (!engine) {
            return;
        }
        engine->_drain(state, 0, true);
        engine->_drain(state, 1, true);
        state->outputDrained.complete();
        state->processFinished.complete();
        startDetached(
            _onExit(engine, state, process->exitStatus() == QProcess::NormalExit ? code : -1),
            "core exit");
    });
    process->start();
    if (!co_await launched) {
        if (m_stopping) {
            co_return;
        }
        co_await _recordFailure(QStringLiteral("launch"), kCoreLaunch,
                                launchErrorCode(m_env.corePath, process->errorString()));
        if (m_stopping) {
            co_return;
        }
        throw FormatError(kCoreLaunch);
    }
    if (m_stopping) {
        co_await stop();
        co_return;
    }

    if (!m_env.channel) {
        throw NotImplemented(QStringLiteral("guardVpnProcess"));
    }
    std::optional<PlatformFailure> refused;
    try {
        co_await m_env.channel->invokeMethod(QStringLiteral("guardVpnProcess"),
                                             QVariant(static_cast<int>(process->processId())));
    } catch (const PlatformFailure &failure) {
        refused = failure;
    }
    if (refused) {
        co_await settledWithin(state->exitHandled, m_timings.guardExitWait);
        if (m_stopping) {
            co_return;
        }
        if (state->exitKey) {
            throw FormatError(*state->exitKey);
        }
        const QVariant details = refused->details();
        std::optional<qint64> code;
        if (details.typeId() == QMetaType::Int || details.typeId() == QMetaType::LongLong) {
            code = details.toLongLong();
        }
        co_await _recordFailure(QStringLiteral("guard"), QStringLiteral("coreProcessGuard"), code);
        if (m_stopping) {
            co_return;
        }
        throw FormatError(QStringLiteral("coreProcessGuard"));
    }

    std::optional<QString> value;
    try {
        value = co_await withTimeout(awaitCompletion(state->started), m_timings.startedTimeout);
    } catch (const TimeoutError &) {
        value = state->adapterKey   ? state->adapterKey
                : state->startupKey ? state->startupKey
                                    : std::optional<QString>(kCoreStartupTimeout);
    }
    if (state->exited) {
        co_await state->exitHandled;
    }
    if (m_stopping) {
        co_return;
    }
    if (value) {
        if (!state->exited) {
            co_await _recordFailure(QStringLiteral("startup"), *value);
            if (m_stopping) {
                co_return;
            }
        }
        throw FormatError(*value);
    }
    if (state->exitKey) {
        throw FormatError(*state->exitKey);
    }
    if (splitTunnel.mode == SplitTunnelMode::selectedApps) {
        state->running = true;
        co_return;
    }
    m_verifies = true;

    for (int attempt = 1; attempt <= 2; ++attempt) {
        const std::optional<QString> verdict = co_await _verifyOnce(attempt);
        if (state->exited) {
            co_await state->exitHandled;
        }
        if (m_stopping) {
            co_return;
        }
        if (state->exitKey) {
            throw FormatError(*state->exitKey);
        }
        if (!verdict) {
            state->running = true;
            co_return;
        }
        co_await _recordFailure(QStringLiteral("tunnel"), *verdict, attempt);
        if (m_stopping) {
            co_return;
        }
        if (attempt == 2) {
            throw FormatError(*verdict);
        }
        co_await sleepFor(m_timings.tunnelRetryPause);
        if (state->exited) {
            co_await state->exitHandled;
        }
        if (m_stopping) {
            co_return;
        }
        if (state->exitKey) {
            throw FormatError(*state->exitKey);
        }
    }
}

QCoro::Task<std::optional<QString>> SingBoxEngine::_verifyOnce(int attempt) {
    auto check = std::shared_ptr<WindowsTunnelCheck>(m_env.tunnelCheck(
        attempt == 1 ? m_timings.firstTunnelTimeout : m_timings.secondTunnelTimeout));
    m_tunnelCheck = check;
    std::optional<QString> verdict = co_await check->verify();
    if (m_tunnelCheck == check) {
        m_tunnelCheck.reset();
    }
    // A passed check tells where the tunnel comes out now (a later one, after the network
    // changed, may see another address).
    if (!verdict) {
        if (const auto &address = check->exitAddress()) {
            m_exitAddress = address->toString();
        }
    }
    co_return verdict;
}

QCoro::Task<std::optional<QString>> SingBoxEngine::verifyAgain() {
    // Held for the whole check: the controller may let go of this engine meanwhile.
    const std::shared_ptr<SingBoxEngine> self = shared_from_this();
    const std::shared_ptr<StartState> state = m_state;
    auto ended = [&] { return m_stopping || !state || state->exited; };
    if (ended() || !state->running || !m_verifies || m_tunnelCheck) {
        co_return std::nullopt;
    }
    for (int attempt = 1; attempt <= 2; ++attempt) {
        const std::optional<QString> verdict = co_await _verifyOnce(attempt);
        // A core that died or an engine being stopped has its own way out.
        if (ended() || !verdict) {
            co_return std::nullopt;
        }
        co_await _recordFailure(QStringLiteral("recheck"), *verdict, attempt);
        if (ended()) {
            co_return std::nullopt;
        }
        if (attempt == 2) {
            co_return verdict;
        }
        co_await sleepFor(m_timings.tunnelRetryPause);
        if (ended()) {
            co_return std::nullopt;
        }
    }
    co_return std::nullopt;
}

QCoro::Task<> SingBoxEngine::stop() {
    if (!m_stopResult) {
        Completion<> result;
        m_stopResult = result;
        startDetached(_runStop(shared_from_this(), result), "engine stop");
    }
    const Completion<> shared = *m_stopResult;
    co_await shared;
}

QCoro::Task<> SingBoxEngine::_runStop(std::shared_ptr<SingBoxEngine> self, Completion<> result) {
    try {
        co_await self->_stop();
        result.complete();
    } catch (...) {
        // A failed stop is forgotten so that a later stop tries again.
        if (self->m_stopResult && *self->m_stopResult == result) {
            self->m_stopResult.reset();
        }
        result.fail(std::current_exception());
    }
}

QCoro::Task<> SingBoxEngine::_stop() {
    m_stopping = true;
    if (m_tunnelCheck) {
        m_tunnelCheck->close();
    }
    if (m_checkProcess && m_checkProcess->state() != QProcess::NotRunning) {
        m_checkProcess->kill();
    }
    try {
        co_await m_configWrite;
    } catch (...) {
    }
    if (m_process && m_state && co_await m_launched && !m_state->processFinished.isDone()) {
        const std::shared_ptr<StartState> state = m_state;
#ifdef Q_OS_WIN
        m_process->kill();
#else
        // SIGTERM lets the core take its routes down (it ends with exit code 0); one that takes
        // longer than the grace (the real core allows itself 10 s) is killed, which a healthy
        // core survives as well as the host's guard would.
        m_process->terminate();
        const bool ended = co_await settledWithin(state->processFinished, m_timings.stopGrace);
        if (!ended && m_process) {
            m_process->kill();
        }
#endif
        if (!co_await settledWithin(state->processFinished, m_timings.stopTimeout)) {
            if (m_process) {
                m_process->kill();
            }
            co_await _recordFailure(QStringLiteral("stop"), kCoreFailed);
            throw FormatError(kCoreFailed);
        }
    }
    if (!m_configFile.isEmpty() && QFileInfo::exists(m_configFile)) {
        QFile::remove(m_configFile);
    }
}

} // namespace orvel
