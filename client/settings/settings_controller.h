#pragma once

// Owns the live tunnel settings. Every change replaces the state at once (observers see it
// before anything is written) and is then saved; a failed save keeps the new state and fails
// the returned task.

#include "client/settings/settings_repository.h"
#include "client/settings/settings_state.h"

#include <QCoroTask>
#include <QObject>
#include <QStringList>

#include <memory>

namespace orvel {

class SettingsController : public QObject {
    Q_OBJECT
public:
    // Without a repository (the store is still loading or has failed) the defaults stay and
    // changes live in memory only. With one, the stored settings are read before this returns;
    // a type error in them keeps the defaults for everything and goes to
    // reportUnhandledError.
    explicit SettingsController(std::shared_ptr<SettingsRepository> repository,
                                QObject *parent = nullptr);

    const SettingsState &state() const { return m_state; }
    bool hasRepository() const { return m_repository != nullptr; }

    QCoro::Task<> updateProtocol(ProtocolConfig config);
    // Stores `custom` with this list (zero or one address from the settings screen).
    QCoro::Task<> setCustomDns(QStringList servers);
    QCoro::Task<> setReserveRoute(ReserveRoute route, bool enabled);
    QCoro::Task<> updateSplitTunnel(SplitTunnelConfig config);
    QCoro::Task<> setSelectedPackages(TextSet packages);
    // Mode only; the type and the lists are kept.
    QCoro::Task<> toggleSplitTunnel(bool enabled);
    // The connect options; never touches a running tunnel.
    QCoro::Task<> updateAutoConnect(AutoConnectRules rules);

    // Desktop notifications from the tray.
    QCoro::Task<> setNotificationsEnabled(bool enabled);

Q_SIGNALS:
    // After every replacement of the state, even by an equal one.
    void stateChanged(const orvel::SettingsState &previous, const orvel::SettingsState &next);

private:
    void _restore();
    void setState(SettingsState next);

    std::shared_ptr<SettingsRepository> m_repository;
    SettingsState m_state;
};

} // namespace orvel
