/*
 * Runs one tunnel connection at a time as a set of cooperating coroutines. A connect gets
 * authorisation, fetches and saves a profile, then starts an engine, changing the adapter name or
 * the stack between tries. An accepted connect, a new disconnect and disposal advance
 * m_generation, and a connect that wakes under an older number leaves at once, because whoever
 * advanced it has taken over the engine. Stalls, core exits, failed rechecks and lease suspension
 * all end the engine through _disconnect. Since the object may be destroyed during an await, a
 * QPointer is tested before members are used again.
 */
#include "client/tunnel/vless_controller.h"

#include "client/account/access_repository.h"

namespace orvel {

namespace {
const QString kKeyCoreFailed = QStringLiteral("coreFailed");
const QString kKeySubscriptionExpired = QStringLiteral("subscriptionExpired");
const QString kKeyAccessUnavailable = QStringLiteral("accessUnavailable");
const QString kFallbackInterface = QStringLiteral("OrvelVPN-Tunnel");
const QString kFallbackStack = QStringLiteral("mixed");

// The three key groups below choose the remedy for a failed start. These keys lead to a retry
// under kFallbackInterface.
bool isAdapterKey(const QString &key) {
    return key == u"coreAdapter" || key == u"coreAdapterBusy" || key == u"coreAdapterNotReady";
}
// These keys lead to a retry with kFallbackStack.
bool isTunnelKey(const QString &key) {
    return key == u"coreTunnelDns" || key == u"coreTunnelTraffic";
}
// These keys lead to a retry with unchanged settings, after the delay alone. A key in none of the
// three groups ends the connect at once.
bool isNetworkKey(const QString &key) {
    return key == u"vpnNetworkUnavailable" || key == u"coreStartFailed" || key == u"corePortBusy";
}

// Takes the shared pointer by value so the coroutine frame keeps the engine alive until the stop
// finishes. It runs detached after disposal, when nobody is left to receive a failure, so
// exceptions end here.
QCoro::Task<> stopQuietly(std::shared_ptr<TunnelEngine> engine) {
    try {
        co_await engine->stop();
    } catch (...) {
    }
}
} // namespace

QString toName(VlessPhase phase) {
    switch (phase) {
    case VlessPhase::idle:
        return QStringLiteral("idle");
    case VlessPhase::preparing:
        return QStringLiteral("preparing");
    case VlessPhase::connecting:
        return QStringLiteral("connecting");
    case VlessPhase::connected:
        return QStringLiteral("connected");
    case VlessPhase::disconnecting:
        return QStringLiteral("disconnecting");
    }
    // Reached only for a value outside the enumeration. With no default label, compilers can still
    // warn when a new phase is not handled.
    return QStringLiteral("idle");
}

QString connectFailureKey(std::exception_ptr error) {
    try {
        std::rethrow_exception(error);
    } catch (const AccessFailure &failure) {
        return failure.messageKey();
    } catch (const FormatError &failure) {
        return failure.message();
    } catch (...) {
        return kKeyCoreFailed;
    }
}

VlessController::VlessController(Operations operations, const Clock &clock,
                                 VlessControllerTimings timings, QObject *parent)
    : QObject(parent), m_ops(std::move(operations)), m_clock(clock), m_timings(timings) {}

VlessController::~VlessController() {
    dispose();
}

std::optional<VlessConnectionDetails> VlessController::details() const {
    // m_details keeps its old contents after a disconnect, so the phase decides whether they still
    // apply.
    if (m_state.phase != VlessPhase::connected) {
        return std::nullopt;
    }
    return m_details;
}

void VlessController::publish(VlessConnection next) {
    // After disposal neither the state nor the listeners change, even if a coroutine is still
    // finishing.
    if (m_disposed) {
        return;
    }
    VlessConnection previous = std::exchange(m_state, next);
    emit stateChanged(previous, m_state);
}

QCoro::Task<> VlessController::connectWithSettings(QString serverId,
                                                   const SettingsState &settings) {
    // Not a coroutine itself: the needed parts of the settings are copied during this call, so the
    // reference need not outlive it.
    return connectServer(std::move(serverId), settings.splitTunnel, settings.protocol.dnsServers());
}

QCoro::Task<> VlessController::connectServer(QString serverId, SplitTunnelConfig splitTunnel,
                                             QStringList dnsServers) {
    // A named request: g++ 12 destroys an aggregate temporary twice when it is passed to a
    // coroutine inside a co_await expression.
    ConnectRequest request{std::move(serverId), std::move(splitTunnel), std::move(dnsServers)};
    co_await _connect(std::move(request), false);
}

// `recovered` marks a connect made by the automatic reconnect. The engine callbacks carry it
// along, and tryRecover refuses when it is true, so a tunnel that keeps stalling is not restarted
// endlessly.
QCoro::Task<> VlessController::_connect(ConnectRequest request, bool recovered) {
    if (m_disposed || m_state.phase != VlessPhase::idle) {
        co_return;
    }
    QPointer<VlessController> self(this);
    m_suspended = false;
    m_resume.reset();
    // Everything below compares itself with this number through current(). A disconnect during any
    // await advances it, and this connect then returns without publishing.
    const quint64 generation = ++m_generation;
    publish({.phase = VlessPhase::preparing});
    auto current = [&] { return self && self->isCurrent(generation); };

    // An engine is still here only when an earlier stop failed and _disconnect put it back. It
    // must be down before another one starts; if it fails again it stays in m_engine for the next
    // attempt.
    if (m_engine) {
        std::shared_ptr<TunnelEngine> previous = m_engine;
        bool stopFailed = false;
        try {
            co_await previous->stop();
        } catch (...) {
            stopFailed = true;
        }
        if (!current()) {
            co_return;
        }
        if (stopFailed) {
            publish({.phase = VlessPhase::idle, .error = kKeyCoreFailed});
            co_return;
        }
        if (m_engine == previous) {
            m_engine.reset();
        }
    }

    // Authorisation and link; a service that is briefly unreachable gets one more try.
    std::optional<VlessProfile> profile;
    for (int pass = 0; pass < 2 && !profile; ++pass) {
        std::exception_ptr failure;
        try {
            const std::optional<QString> denied = co_await m_ops.authorize();
            if (!current()) {
                co_return;
            }
            if (denied) {
                // Thrown so that a refusal takes the same path below as a failed fetch.
                throw AccessFailure(*denied);
            }
            profile = co_await m_ops.fetchProfile(request.serverId);
        } catch (...) {
            failure = std::current_exception();
        }
        if (!current()) {
            co_return;
        }
        if (!failure) {
            break;
        }
        const QString key = connectFailureKey(failure);
        bool isAccessFailure = false;
        // The type is tested as well as the key, because a FormatError's message also serves as a
        // key and must not cause a retry.
        try {
            std::rethrow_exception(failure);
        } catch (const AccessFailure &) {
            isAccessFailure = true;
        } catch (...) {
        }
        // Only the first pass may wait and repeat. For example, "accessUnavailable" on pass 0
        // sleeps for retryDelay and authorises again; the same key on pass 1 ends the connect.
        if (pass == 0 && isAccessFailure && key == kKeyAccessUnavailable) {
            co_await sleepFor(m_timings.retryDelay);
            if (!current()) {
                co_return;
            }
            continue;
        }
        co_await _endConnect(generation, key);
        co_return;
    }
    if (!profile) {
        co_return;
    }

    {
        std::exception_ptr failure;
        try {
            co_await m_ops.saveProfile(*profile);
        } catch (...) {
            failure = std::current_exception();
        }
        if (!current()) {
            co_return;
        }
        if (failure) {
            co_await _endConnect(generation, connectFailureKey(failure));
            co_return;
        }
    }
    // From here on a lease suspension can restart this connection. disconnect() clears the
    // request, while _disconnect() keeps it.
    m_resume = request;

    bool adapterFallback = false;
    bool stackFallback = false;
    bool networkRetry = false;
    for (int attempt = 1; current(); ++attempt) {
        // Checked before every attempt, since access can lapse during the fetch, a failed start or
        // the retry delay.
        if (!m_ops.accessCheck()) {
            co_await _endConnect(generation, kKeySubscriptionExpired);
            co_return;
        }
        publish({.phase = VlessPhase::connecting, .profileId = profile->id()});

        TunnelEngineSettings settings;
        if (adapterFallback) {
            settings.interfaceName = kFallbackInterface;
        }
        if (stackFallback) {
            settings.stack = kFallbackStack;
        }
        // The settings have to exist before the engine does, so the stall callback gets a shared
        // slot that is filled once the factory returns. The slot holds a weak pointer, so the
        // callback does not keep its own engine alive.
        auto engineSlot = std::make_shared<std::weak_ptr<TunnelEngine>>();
        settings.onStall = [self, generation, engineSlot, recovered, request]() {
            return self && self->tryRecover(generation, *engineSlot, recovered, request);
        };
        std::shared_ptr<TunnelEngine> engine = m_ops.engineFactory(settings);
        *engineSlot = engine;
        // Stored before start() so that a disconnect during start-up finds the engine and can stop
        // it.
        m_engine = engine;

        std::exception_ptr failure;
        try {
            std::weak_ptr<TunnelEngine> weakEngine = engine;
            std::function<void()> onExit = [self, generation, weakEngine, recovered, request]() {
                if (self) {
                    self->onUnexpectedExit(generation, weakEngine, recovered, request);
                }
            };
            co_await engine->start(*profile, request.splitTunnel, request.dnsServers,
                                   std::move(onExit));
        } catch (...) {
            failure = std::current_exception();
        }
        // No stop is needed here: the disconnect or disposal that advanced the generation has
        // already taken the engine out of m_engine.
        if (!current()) {
            co_return;
        }
        if (!failure) {
            // Starting may take long enough for access to lapse. The engine is already in
            // m_engine, so _endConnect also stops it.
            if (!m_ops.accessCheck()) {
                co_await _endConnect(generation, kKeySubscriptionExpired);
                co_return;
            }
            m_live = LiveConnection{generation, engine, request};
            // Filled in before the connected state is published, so a listener can call details()
            // from the signal.
            m_details = {.serverId = request.serverId, .exitAddress = engine->exitAddress()};
            publish({.phase = VlessPhase::connected,
                     .connectedAt = m_clock.nowUtc().toLocalTime(),
                     .profileId = profile->id()});
            co_return;
        }

        const QString key = connectFailureKey(failure);
        const bool adapterRemedy = isAdapterKey(key) && !adapterFallback;
        const bool stackRemedy = isTunnelKey(key) && !stackFallback;
        const bool networkRemedy = isNetworkKey(key) && !networkRetry;
        // Each remedy is used once and there are at most three attempts. For example,
        // "coreAdapter" on attempt 1 switches the interface name, "coreTunnelDns" on attempt 2
        // adds the other stack, and any failure on attempt 3 ends the connect. "coreAdapter" twice
        // in a row ends it after attempt 2.
        if (attempt > 2 || !(adapterRemedy || stackRemedy || networkRemedy)) {
            co_await _endConnect(generation, key);
            co_return;
        }

        std::exception_ptr stopFailure;
        try {
            co_await engine->stop();
        } catch (...) {
            stopFailure = std::current_exception();
        }
        if (!current()) {
            co_return;
        }
        // The engine is still in m_engine, so ending the connect tries to stop it once more.
        if (stopFailure) {
            co_await _endConnect(generation, connectFailureKey(stopFailure));
            co_return;
        }
        if (m_engine == engine) {
            m_engine.reset();
        }
        // The flags add up: a later attempt keeps the fallbacks chosen by earlier ones.
        adapterFallback = adapterFallback || adapterRemedy;
        stackFallback = stackFallback || stackRemedy;
        networkRetry = networkRetry || networkRemedy;
        publish({.phase = VlessPhase::preparing});
        co_await sleepFor(m_timings.retryDelay);
    }
}

QCoro::Task<> VlessController::_endConnect(quint64 generation, QString key) {
    // An outdated connect must not end the connection that replaced it.
    if (!isCurrent(generation)) {
        co_return;
    }
    co_await disconnect(key);
}

QCoro::Task<> VlessController::disconnect(std::optional<QString> error) {
    // Cleared before waiting, so a call that arrives during a recovery or suspension cancels the
    // restart even when it only joins a stop already under way.
    m_recovering = false;
    m_suspended = false;
    m_resume.reset();
    co_await _disconnect(std::move(error));
}

QCoro::Task<> VlessController::_disconnect(std::optional<QString> error) {
    if (m_pendingDisconnect) {
        // Concurrent disconnects share one stop; the later caller's error is dropped.
        Completion<> pending = *m_pendingDisconnect;
        co_await pending;
        co_return;
    }
    QPointer<VlessController> self(this);
    Completion<> pending;
    m_pendingDisconnect = pending;
    // Makes a connect that is still waiting somewhere give up when it wakes.
    const quint64 generation = ++m_generation;
    std::shared_ptr<TunnelEngine> engine = std::exchange(m_engine, nullptr);
    publish({.phase = VlessPhase::disconnecting});

    bool stopFailed = false;
    if (engine) {
        try {
            co_await engine->stop();
        } catch (...) {
            stopFailed = true;
        }
    }
    // The members are gone, but callers waiting on the shared completion still have to be released
    // through the local copy.
    if (!self) {
        pending.complete();
        co_return;
    }
    if (stopFailed) {
        // A later disconnect tries again.
        if (!m_engine) {
            m_engine = engine;
        }
        // A key given by the caller takes precedence over the stop failure.
        if (!error) {
            error = kKeyCoreFailed;
        }
    }
    // Reset before idle is published, so a listener that disconnects again starts a new stop
    // instead of joining this finished one. Waiters are released last and therefore find the final
    // state.
    m_pendingDisconnect.reset();
    if (m_generation == generation) {
        publish({.phase = VlessPhase::idle, .error = error});
    }
    pending.complete();
}

bool VlessController::tryRecover(quint64 generation, const std::weak_ptr<TunnelEngine> &engine,
                                 bool recovered, const ConnectRequest &request) {
    if (m_disposed || !isCurrent(generation) || m_engine != engine.lock() || !m_engine ||
        recovered || m_state.phase != VlessPhase::connected || !m_ops.accessCheck()) {
        return false;
    }
    m_recovering = true;
    // _disconnect will advance the generation by exactly one, so the expected value is passed
    // along. With generation 4 connected, the target is 5; any other value after the stop means
    // something else took over, and no reconnect follows.
    startDetached(_recover(m_generation + 1, request), "connection recovery");
    return true;
}

QCoro::Task<> VlessController::_recover(quint64 target, ConnectRequest request) {
    QPointer<VlessController> self(this);
    co_await _disconnect(std::nullopt);
    if (!self) {
        co_return;
    }
    const bool stillRecovering = std::exchange(m_recovering, false);
    // A stop that failed leaves an error in the state, and then the reconnect is dropped so that
    // the error stays visible.
    if (stillRecovering && !m_disposed && m_generation == target && !m_state.error) {
        co_await _connect(std::move(request), true);
    }
}

void VlessController::onUnexpectedExit(quint64 generation,
                                       const std::weak_ptr<TunnelEngine> &engine, bool recovered,
                                       const ConnectRequest &request) {
    if (m_disposed || !isCurrent(generation) || !m_engine || m_engine != engine.lock()) {
        return;
    }
    // Recovery is refused, for instance, when the core exits before the connected phase or after
    // an automatic reconnect. The connection then ends with an error.
    if (!tryRecover(generation, engine, recovered, request)) {
        startDetached(disconnect(kKeyCoreFailed), "connection after core exit");
    }
}

QCoro::Task<> VlessController::recheckAfterNetworkChange() {
    // m_live is not cleared on disconnect, so its generation and engine must both match the
    // present ones before it is used.
    if (m_disposed || m_state.phase != VlessPhase::connected || !m_engine || m_pendingDisconnect ||
        m_recovering || !m_live || !isCurrent(m_live->generation) ||
        m_live->engine.lock() != m_engine) {
        co_return;
    }
    QPointer<VlessController> self(this);
    const LiveConnection live = *m_live;
    const std::shared_ptr<TunnelEngine> engine = m_engine;
    std::optional<QString> verdict;
    try {
        verdict = co_await engine->verifyAgain();
    } catch (...) {
        // Not a verdict on the tunnel; its core's own failures still end it.
        verdict.reset();
    }
    // An empty verdict means the tunnel passed, and nothing changes.
    if (!self || !verdict) {
        co_return;
    }
    // Refused when the connection went meanwhile or the lease is being renewed: those have
    // their own ways.
    tryRecover(live.generation, live.engine, false, live.request);
}

QCoro::Task<> VlessController::suspendForLease() {
    if (!m_engine || m_state.phase == VlessPhase::idle || m_pendingDisconnect) {
        co_return;
    }
    m_recovering = false;
    if (m_resume) {
        m_suspended = true;
    }
    // Uses _disconnect because disconnect() would erase the request and the suspended mark that
    // resumeAfterLease needs.
    co_await _disconnect(std::nullopt);
}

QCoro::Task<> VlessController::resumeAfterLease() {
    if (!m_suspended) {
        co_return;
    }
    QPointer<VlessController> self(this);
    // _connect ignores calls outside the idle phase, so a suspension still stopping its engine
    // must finish first.
    if (m_pendingDisconnect) {
        Completion<> pending = *m_pendingDisconnect;
        co_await pending;
        if (!self) {
            co_return;
        }
    }
    // m_suspended is read again because a disconnect during the wait withdraws the resume. If
    // access is not valid yet, the mark stays set for a later call.
    if (m_disposed || !m_suspended || !m_ops.accessCheck()) {
        co_return;
    }
    m_suspended = false;
    if (m_resume) {
        // Copied first, since _connect resets m_resume at its start.
        ConnectRequest request = *m_resume;
        co_await _connect(std::move(request), false);
    }
}

QCoro::Task<bool> VlessController::disconnectForUpdate() {
    // A suspended controller is idle too, but could reconnect during the update, so it goes
    // through disconnect() as well. So does an engine left over from a failed stop.
    if (m_state.phase == VlessPhase::idle && !m_suspended && !m_engine) {
        co_return true;
    }
    QPointer<VlessController> self(this);
    co_await disconnect();
    if (!self) {
        co_return false;
    }
    co_return !m_disposed && m_state.phase == VlessPhase::idle && !m_engine && !m_state.error;
}

void VlessController::dispose() {
    if (m_disposed) {
        return;
    }
    ++m_generation;
    m_disposed = true;
    if (std::shared_ptr<TunnelEngine> engine = std::exchange(m_engine, nullptr)) {
        // The destructor cannot await, so the stop runs detached and owns the engine without
        // referring to this object.
        startDetached(stopQuietly(std::move(engine)), "engine stop at disposal");
    }
}

} // namespace orvel
