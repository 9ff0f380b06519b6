#pragma once

// The protected per-user key-value store of texts: the signed-in session, the device
// identifier and a pending sign-out live here and nowhere else.

#include "client/core/async.h"

#include <QCoroTask>
#include <QMap>
#include <QSet>
#include <QString>
#include <QStringList>

#include <chrono>
#include <optional>
#include <stdexcept>

namespace orvel {

// A read, write or delete of the protected store failed. The text names the operation and the
// key, never a value.
class ProtectedStoreError : public std::runtime_error {
public:
    explicit ProtectedStoreError(const QString &message)
        : std::runtime_error(message.toStdString()), m_message(message) {}
    const QString &message() const { return m_message; }

private:
    QString m_message;
};

class ProtectedStore {
public:
    virtual ~ProtectedStore() = default;
    // Nothing when the key is absent; throws ProtectedStoreError when the store fails.
    virtual QCoro::Task<std::optional<QString>> read(QString key) = 0;
    virtual QCoro::Task<> write(QString key, QString value) = 0;
    // Deleting an absent key succeeds.
    virtual QCoro::Task<> remove(QString key) = 0;
};

// The operating system's store through QtKeychain: Credential Manager on Windows, the Secret
// Service on Linux. Every entry is filed under one service name.
class KeychainProtectedStore final : public ProtectedStore {
public:
    explicit KeychainProtectedStore(QString service = QStringLiteral("OrvelVPN"));
    QCoro::Task<std::optional<QString>> read(QString key) override;
    QCoro::Task<> write(QString key, QString value) override;
    QCoro::Task<> remove(QString key) override;

private:
    QString m_service;
};

// A store in memory that answers on a later turn of the event loop, as the real one does. It
// records the order of operations (keys only) and can be told to fail or to be slow.
class MemoryProtectedStore final : public ProtectedStore {
public:
    enum class Operation { Read, Write, Remove };

    QCoro::Task<std::optional<QString>> read(QString key) override;
    QCoro::Task<> write(QString key, QString value) override;
    QCoro::Task<> remove(QString key) override;

    // Direct access without waiting or logging, for setting up and checking.
    std::optional<QString> value(const QString &key) const;
    void setValue(const QString &key, const QString &value) { m_values.insert(key, value); }
    void clearValue(const QString &key) { m_values.remove(key); }
    const QMap<QString, QString> &values() const { return m_values; }

    // Every finished operation as "read key", "write key" or "delete key", in finishing order.
    const QStringList &log() const { return m_log; }
    void clearLog() { m_log.clear(); }

    // Operations on this key fail (after the delay) until told otherwise.
    void setFailing(Operation operation, const QString &key, bool failing = true);
    // How long each operation takes.
    void setDelay(std::chrono::milliseconds delay) { m_delay = delay; }
    // While a gate is set, every operation waits for it before it runs.
    void setGate(std::optional<Completion<>> gate) { m_gate = std::move(gate); }
    // Operations waiting at the gate.
    int waiting() const { return m_waiting; }

private:
    QCoro::Task<> pass(Operation operation, QString key);

    QMap<QString, QString> m_values;
    QStringList m_log;
    QSet<QString> m_failing;
    std::chrono::milliseconds m_delay{0};
    std::optional<Completion<>> m_gate;
    int m_waiting = 0;
};

} // namespace orvel
