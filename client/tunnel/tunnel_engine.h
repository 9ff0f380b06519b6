#pragma once

// The seam between the connection controller and one core supervisor.

#include "client/settings/split_tunnel_config.h"
#include "client/tunnel/vless_profile.h"

#include <QCoroTask>
#include <QString>
#include <QStringList>

#include <functional>
#include <memory>
#include <optional>

namespace orvel {

// What the controller needs of one core supervisor. A supervisor is started at most once and
// stopped any number of times (all stops share one result).
class TunnelEngine {
public:
    virtual ~TunnelEngine() = default;
    // Completes when the core runs and the tunnel is verified; returns quietly when stopped
    // meanwhile; fails with a FormatError whose message is an error key. `onUnexpectedExit` is
    // called when the core dies after a successful start.
    virtual QCoro::Task<> start(VlessProfile profile, SplitTunnelConfig splitTunnel,
                                QStringList dnsServers, std::function<void()> onUnexpectedExit) = 0;
    virtual QCoro::Task<> stop() = 0;
    // Verifies a running tunnel again, as at its start (after the network changed): the failure
    // key, or nothing when it carries traffic, is not verified in its routing mode, is not
    // running or is stopping meanwhile.
    virtual QCoro::Task<std::optional<QString>> verifyAgain() { co_return std::nullopt; }
    // Where the verified tunnel comes out, as its far side saw it; none when the start did not
    // verify the tunnel or the far side did not say.
    virtual std::optional<QString> exitAddress() const { return std::nullopt; }
};

struct TunnelEngineSettings {
    // Unset: the configuration's defaults ("OrvelVPN", "gvisor").
    std::optional<QString> interfaceName;
    std::optional<QString> stack;
    // Returns true when the controller takes over a stalled connection.
    std::function<bool()> onStall;
};

using TunnelEngineFactory =
    std::function<std::shared_ptr<TunnelEngine>(const TunnelEngineSettings &settings)>;

} // namespace orvel
