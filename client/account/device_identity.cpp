/*
 * Finds a stable identifier and a readable name for this device. resolveDeviceInfo asks the
 * machine first, through the registry tool or the machine-id file, and copies what it finds into
 * the protected store. When the machine gives nothing, it takes the stored identifier or makes a
 * random one. A machine source that fails simply yields nothing, whereas a store that fails during
 * the fallback passes its error on to the caller.
 */
#include "client/account/device_identity.h"

#include "client/core/async.h"
#include "client/core/process_end.h"

#include <QDir>
#include <QFile>
#include <QMessageAuthenticationCode>
#include <QProcess>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QSysInfo>
#include <QTimer>

#include <array>
#include <exception>
#include <vector>

namespace orvel {

namespace {

// Fixed application key of the machine-id hash: the same machine always gives the same
// identifier here, and a different one to every other program.
constexpr std::array<unsigned char, 16> kMachineIdAppKey = {
    0x6f, 0x72, 0x76, 0x2d, 0x9a, 0x41, 0x4e, 0x13, 0xb5, 0x07, 0xd2, 0x58, 0xc6, 0x3e, 0x81, 0xa4};

QString systemHostName() {
    return QSysInfo::machineHostName();
}

QCoro::Task<std::optional<QString>> queryRegistry(DeviceSource source) {
    auto process = std::make_unique<QProcess>();
    process->setProcessChannelMode(QProcess::SeparateChannels);
    process->setStandardInputFile(QProcess::nullDevice());
    // Ends with true when the tool exited, false when it could not start or ran out of time.
    Completion<bool> ended;
    // Both handlers are connected before the start, because a tool that cannot be started may
    // report it from inside start itself.
    QObject::connect(process.get(), &QProcess::finished, process.get(),
                     [ended]() mutable { ended.complete(true); });
    QObject::connect(process.get(), &QProcess::errorOccurred, process.get(),
                     [ended](QProcess::ProcessError error) mutable {
                         // A crash is followed by finished, which ends the wait above. A failed
                         // start never emits finished, so it has to end the wait here.
                         if (error == QProcess::FailedToStart) {
                             ended.complete(false);
                         }
                     });
    QTimer limit;
    limit.setSingleShot(true);
    QObject::connect(&limit, &QTimer::timeout, process.get(),
                     [ended]() mutable { ended.complete(false); });
    limit.start(source.queryTimeout);
    process->start(source.program, source.arguments, QIODevice::ReadOnly);
    const bool exited = co_await ended;
    limit.stop();
    if (!exited) {
        // A timeout and a failed start both end here. Ownership of the process moves out, so
        // nothing after this may touch it.
        co_await killAndReap(std::move(process), std::chrono::milliseconds(1000));
        co_return std::nullopt;
    }
    // A crashed tool also counts as exited above, so the exit status and code are checked before
    // the output is believed.
    if (process->exitStatus() != QProcess::NormalExit || process->exitCode() != 0) {
        co_return std::nullopt;
    }
    const auto guid =
        machineGuidFromRegOutput(QString::fromLocal8Bit(process->readAllStandardOutput()));
    if (!guid) {
        co_return std::nullopt;
    }
    co_return source.idPrefix + *guid;
}

std::optional<QString> readMachineIdFile(const DeviceSource &source) {
    QFile file(source.machineIdFile);
    if (!file.open(QIODevice::ReadOnly)) {
        return std::nullopt;
    }
    // A machine-id file is one short line; anything large is not one.
    const auto id = machineIdFromFile(file.read(4096));
    if (!id) {
        return std::nullopt;
    }
    return source.idPrefix + *id;
}

// The wait sits inside the try, so a failure of the task ends here. The caller still waits for the
// task to finish but does not learn how it went.
QCoro::Task<> ignoreFailure(QCoro::Task<> task) {
    try {
        co_await task;
    } catch (...) {
    }
}

} // namespace

QStringList legacyAccessKeys() {
    return {QStringLiteral("vpn_key"), QStringLiteral("vpn_key_expires_at"),
            QStringLiteral("access_session_token"), QStringLiteral("access_devices"),
            QStringLiteral("demo_key_expires_at")};
}

DeviceSource DeviceSource::windows() {
    DeviceSource s;
    s.kind = Kind::Registry;
    s.idPrefix = QStringLiteral("win_");
    s.platform = QStringLiteral("windows");
    s.nameWord = QStringLiteral("Windows");
    // The system's own copy of the tool: an elevated program must not pick up a `reg` planted
    // in its working folder or on the search path.
    const QString systemRoot = qEnvironmentVariable("SystemRoot", QStringLiteral("C:\\Windows"));
    // With SystemRoot set to C:\Windows this gives C:\Windows\System32\reg.exe.
    s.program =
        QDir::toNativeSeparators(QDir(systemRoot).filePath(QStringLiteral("System32/reg.exe")));
    s.arguments = {QStringLiteral("query"),
                   QStringLiteral("HKLM\\SOFTWARE\\Microsoft\\Cryptography"), QStringLiteral("/v"),
                   QStringLiteral("MachineGuid")};
    s.hostName = systemHostName;
    return s;
}

DeviceSource DeviceSource::linuxHost() {
    DeviceSource s;
    s.kind = Kind::MachineIdFile;
    s.idPrefix = QStringLiteral("linux_");
    s.platform = QStringLiteral("linux");
    s.nameWord = QStringLiteral("Linux");
    s.machineIdFile = QStringLiteral("/etc/machine-id");
    s.hostName = systemHostName;
    return s;
}

DeviceSource DeviceSource::current() {
#ifdef Q_OS_WIN
    return windows();
#else
    return linuxHost();
#endif
}

std::optional<QString> machineGuidFromRegOutput(const QString &output) {
    static const QRegularExpression pattern(
        QStringLiteral("MachineGuid\\s+REG_SZ\\s+([A-Fa-f0-9\\-]+)"),
        QRegularExpression::CaseInsensitiveOption);
    const auto match = pattern.match(output);
    if (!match.hasMatch()) {
        return std::nullopt;
    }
    // A line ending in "REG_SZ    1A2B-3C4D" gives "1a2b3c4d", so case and dashes do not influence
    // the identifier.
    QString guid = match.captured(1);
    guid.remove(QLatin1Char('-'));
    guid = guid.toLower().trimmed();
    // The pattern also accepts a value made of dashes alone, which is empty once they are removed.
    if (guid.isEmpty()) {
        return std::nullopt;
    }
    return guid;
}

std::optional<QString> machineIdFromFile(const QByteArray &contents) {
    static const QRegularExpression pattern(QStringLiteral("^[0-9a-fA-F]{32}$"));
    // The file normally ends with a line break, which has to go before the text is measured
    // against exactly 32 digits.
    const QString text = QString::fromLatin1(contents).trimmed();
    if (!pattern.match(text).hasMatch()) {
        return std::nullopt;
    }
    // The hash runs over the 16 decoded bytes rather than the text, so upper and lower case digits
    // give the same identifier.
    const QByteArray machineId = QByteArray::fromHex(text.toLatin1());
    const QByteArray appKey(reinterpret_cast<const char *>(kMachineIdAppKey.data()),
                            static_cast<qsizetype>(kMachineIdAppKey.size()));
    const QByteArray digest =
        QMessageAuthenticationCode::hash(appKey, machineId, QCryptographicHash::Sha256);
    // Half of the 32-byte digest is kept: 16 bytes become 32 hex digits, and with the prefix
    // "linux_" the identifier has 38 characters.
    return QString::fromLatin1(digest.left(16).toHex());
}

QString deviceName(const QString &nameWord, const QString &hostName) {
    const QString host = hostName.trimmed();
    if (host.isEmpty()) {
        return nameWord;
    }
    // The cut applies to the finished text, so a long host loses its end and the closing bracket.
    // "Windows" with a host of 60 characters makes 70, of which the last 6 go: 5 of the host and
    // the bracket.
    return (nameWord + QStringLiteral(" (") + host + QLatin1Char(')')).left(64);
}

// The lower bound equals the length newRandomDeviceId produces. A shorter random identifier would
// be refused at the next fallback and replaced, so the two must change together.
bool isUsableDeviceId(const QString &id) {
    static const QRegularExpression pattern(QStringLiteral("^[A-Za-z0-9_-]+$"));
    return id.size() >= 16 && id.size() <= 128 && pattern.match(id).hasMatch();
}

QString newRandomDeviceId() {
    // Three 32-bit words are 12 bytes. As 12 divides by 3, base64 turns them into 16 characters
    // with no padding to drop.
    std::array<quint32, 3> words{};
    QRandomGenerator::system()->fillRange(words.data(), static_cast<qsizetype>(words.size()));
    const QByteArray bytes(reinterpret_cast<const char *>(words.data()),
                           static_cast<qsizetype>(sizeof(words)));
    return QString::fromLatin1(
        bytes.toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals));
}

QCoro::Task<std::optional<QString>> machineDeviceId(DeviceSource source) {
    try {
        if (source.kind == DeviceSource::Kind::MachineIdFile) {
            co_return readMachineIdFile(source);
        }
        // Awaited inside the try rather than passed on as a task, so a failure during the query
        // also becomes "nothing" and leads to the fallback.
        co_return co_await queryRegistry(source);
    } catch (...) {
        co_return std::nullopt;
    }
}

QCoro::Task<QString> fallbackDeviceId(std::shared_ptr<ProtectedStore> store) {
    const auto stored = co_await store->read(QString::fromLatin1(kDeviceIdKey));
    if (stored && isUsableDeviceId(*stored)) {
        co_return *stored;
    }
    const QString id = newRandomDeviceId();
    // Stored before it is returned: if the write throws, the caller gets no identifier instead of
    // one that the next start could not find again.
    co_await store->write(QString::fromLatin1(kDeviceIdKey), id);
    co_return id;
}

QCoro::Task<ResolvedDevice> resolveDeviceInfo(std::shared_ptr<ProtectedStore> store,
                                              DeviceSource source) {
    auto id = co_await machineDeviceId(source);
    if (id) {
        // This copy lets the fallback return the same identifier if the machine cannot be read at
        // a later start. It also replaces a random one stored earlier.
        co_await ignoreFailure(store->write(QString::fromLatin1(kDeviceIdKey), *id));
    } else {
        id = co_await fallbackDeviceId(store);
    }
    // Calling an empty std::function throws, so a source without a host name function counts as an
    // empty host.
    const QString host = source.hostName ? source.hostName() : QString();
    co_return ResolvedDevice{*id, deviceName(source.nameWord, host)};
}

QCoro::Task<> deleteLegacyAccess(std::shared_ptr<ProtectedStore> store) {
    // Tasks start at once when created, so every delete is under way before the first wait.
    const QStringList keys = legacyAccessKeys();
    std::vector<QCoro::Task<>> deletes;
    deletes.reserve(static_cast<std::size_t>(keys.size()));
    for (const QString &key : keys) {
        deletes.push_back(store->remove(key));
    }
    std::exception_ptr failure;
    // Each delete is awaited even after one has failed, so none is still running when this
    // function ends. If the second and the fourth fail, the error of the second is thrown.
    for (auto &task : deletes) {
        try {
            co_await task;
        } catch (...) {
            if (!failure) {
                failure = std::current_exception();
            }
        }
    }
    if (failure) {
        std::rethrow_exception(failure);
    }
}

} // namespace orvel
