#pragma once

// This device's stable identifier and readable name, as sent with every sign-in and refresh.

#include "client/account/protected_store.h"

#include <QByteArray>
#include <QCoroTask>
#include <QString>
#include <QStringList>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

namespace orvel {

inline constexpr const char *kDeviceIdKey = "orvel_device_id";

// Keys of earlier versions: never read, deleted at every start and sign-out.
QStringList legacyAccessKeys();

struct ResolvedDevice {
    QString id;
    QString name;
    bool operator==(const ResolvedDevice &) const = default;
};

// Where the machine identifier and the name of this device come from.
struct DeviceSource {
    enum class Kind { Registry, MachineIdFile };
    Kind kind = Kind::Registry;
    // Prefix of an identifier taken from the machine ("win_", "linux_").
    QString idPrefix;
    // `AccessDevice.platform` of this device ("windows", "linux").
    QString platform;
    // First word of the device name ("Windows", "Linux").
    QString nameWord;
    // Registry: the query tool and its arguments (started directly, never through a shell).
    QString program;
    QStringList arguments;
    std::chrono::milliseconds queryTimeout{10000};
    // Machine id file: its path.
    QString machineIdFile;
    // The machine's host name; empty when it cannot be read.
    std::function<QString()> hostName;

    static DeviceSource windows();
    static DeviceSource linuxHost();
    // The source of the system this program was built for.
    static DeviceSource current();
};

// The machine GUID in the registry tool's output: lower case without dashes, or nothing.
std::optional<QString> machineGuidFromRegOutput(const QString &output);
// The identifier derived from the contents of a machine-id file, or nothing. The raw machine id
// is confidential to the machine, so only a keyed hash specific to this program leaves it.
std::optional<QString> machineIdFromFile(const QByteArray &contents);
// "<word> (<host>)" cut to 64 characters, or the word alone without a host name.
QString deviceName(const QString &nameWord, const QString &hostName);
// A stored identifier that is reused by the fallback: 16 to 128 of [A-Za-z0-9_-].
bool isUsableDeviceId(const QString &id);
// 12 bytes from the secure random source as unpadded base64url (16 characters).
QString newRandomDeviceId();

// The identifier read from the machine with the source's prefix, or nothing (tool missing,
// failed, unparsable output, unreadable file).
QCoro::Task<std::optional<QString>> machineDeviceId(DeviceSource source);
// The stored identifier when it is usable; otherwise a new random one, stored (a failure to
// read or store fails this).
QCoro::Task<QString> fallbackDeviceId(std::shared_ptr<ProtectedStore> store);
// The machine identifier (stored, a failure to store ignored) or the fallback, and the name.
QCoro::Task<ResolvedDevice> resolveDeviceInfo(std::shared_ptr<ProtectedStore> store,
                                              DeviceSource source);
// Deletes every legacy key at once; fails when one of them fails.
QCoro::Task<> deleteLegacyAccess(std::shared_ptr<ProtectedStore> store);

} // namespace orvel
