#pragma once

// The one state machine of the tunnel: access check, fresh link, one core supervisor per
// attempt, the start-up retries, one automatic reconnect, and suspension while the lease is
// renewed. Every connect ends connected or idle with exactly one error key.

#include "client/core/async.h"
#include "client/core/clock.h"
#include "client/settings/settings_state.h"
#include "client/settings/split_tunnel_config.h"
#include "client/tunnel/tunnel_engine.h"
#include "client/tunnel/vless_profile.h"

#include <QDateTime>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

namespace orvel {

enum class VlessPhase { idle, preparing, connecting, connected, disconnecting };

QString toName(VlessPhase phase);

struct VlessConnection {
    VlessPhase phase = VlessPhase::idle;
    // Set only with phase idle: the key of the last failure.
    std::optional<QString> error;
    // Set only with phase connected (local time).
    std::optional<QDateTime> connectedAt;
    // Set with phases connecting and connected.
    std::optional<QString> profileId;

    bool active() const { return phase != VlessPhase::idle; }
    bool operator==(const VlessConnection &) const = default;
};

// What is known of the connection that is up: the location it was made to and where the
// tunnel comes out.
struct VlessConnectionDetails {
    QString serverId;
    // As the tunnel check's trace saw it; none when the check did not run or was not told.
    std::optional<QString> exitAddress;

    bool operator==(const VlessConnectionDetails &) const = default;
};

struct VlessControllerTimings {
    std::chrono::milliseconds retryDelay{1200};
};

class VlessController : public QObject {
    Q_OBJECT
public:
    struct Operations {
        TunnelEngineFactory engineFactory;
        // The lease is valid now and the subscription is active.
        std::function<bool()> accessCheck;
        // Lease authorisation with reuse allowed: an error key, or nothing when allowed.
        std::function<QCoro::Task<std::optional<QString>>()> authorize;
        // Obtains and parses the server's link; fails with AccessFailure or FormatError.
        std::function<QCoro::Task<VlessProfile>(QString serverId)> fetchProfile;
        std::function<QCoro::Task<>(VlessProfile profile)> saveProfile;
    };

    VlessController(Operations operations, const Clock &clock, VlessControllerTimings timings = {},
                    QObject *parent = nullptr);
    ~VlessController() override;

    const VlessConnection &state() const { return m_state; }
    bool active() const { return m_state.active(); }
    bool suspended() const { return m_suspended; }
    // True while a connection that stalled or whose core died is being ended to start again.
    bool recovering() const { return m_recovering; }
    // Set only while connected.
    std::optional<VlessConnectionDetails> details() const;

    // Ignored unless idle. Never fails: every failure ends idle with an error key.
    QCoro::Task<> connectServer(QString serverId, SplitTunnelConfig splitTunnel,
                                QStringList dnsServers);
    // The same with the routing and DNS of the given settings, as the power button takes them.
    QCoro::Task<> connectWithSettings(QString serverId, const SettingsState &settings);
    QCoro::Task<> disconnect(std::optional<QString> error = std::nullopt);
    QCoro::Task<> suspendForLease();
    QCoro::Task<> resumeAfterLease();
    // True once the tunnel is down cleanly; false when it could not be brought down.
    QCoro::Task<bool> disconnectForUpdate();
    // After the network changed while connected: verifies the tunnel again and, if that fails,
    // reconnects once through the automatic reconnect. A network change is a cause of its own,
    // so a connection that was itself reconnected automatically gets this one reconnect too.
    QCoro::Task<> recheckAfterNetworkChange();
    void dispose();

signals:
    void stateChanged(const orvel::VlessConnection &previous, const orvel::VlessConnection &next);

private:
    struct ConnectRequest {
        QString serverId;
        SplitTunnelConfig splitTunnel;
        QStringList dnsServers;
    };

    QCoro::Task<> _connect(ConnectRequest request, bool recovered);
    QCoro::Task<> _disconnect(std::optional<QString> error);
    QCoro::Task<> _recover(quint64 target, ConnectRequest request);
    QCoro::Task<> _endConnect(quint64 generation, QString key);
    bool tryRecover(quint64 generation, const std::weak_ptr<TunnelEngine> &engine, bool recovered,
                    const ConnectRequest &request);
    void onUnexpectedExit(quint64 generation, const std::weak_ptr<TunnelEngine> &engine,
                          bool recovered, const ConnectRequest &request);
    bool isCurrent(quint64 generation) const { return !m_disposed && m_generation == generation; }
    void publish(VlessConnection next);

    Operations m_ops;
    const Clock &m_clock;
    VlessControllerTimings m_timings;
    VlessConnection m_state;
    std::shared_ptr<TunnelEngine> m_engine;
    quint64 m_generation = 0;
    std::optional<Completion<>> m_pendingDisconnect;
    bool m_recovering = false;
    std::optional<ConnectRequest> m_resume;
    bool m_suspended = false;
    bool m_disposed = false;
    // The connect that is up: what the automatic reconnect after a network change needs.
    struct LiveConnection {
        quint64 generation = 0;
        std::weak_ptr<TunnelEngine> engine;
        ConnectRequest request;
    };
    std::optional<LiveConnection> m_live;
    VlessConnectionDetails m_details;
};

// The key a failed connect ends with: an access failure's key, a format error's message, or
// "coreFailed" for anything else.
QString connectFailureKey(std::exception_ptr error);

} // namespace orvel
