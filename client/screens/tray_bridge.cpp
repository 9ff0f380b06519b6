/*
 * Keeps the desktop tray in step with the client over the window channel. Outward, changes of the
 * connection, sign-in, preferences or server list lead to a fresh report, which is sent when it
 * differs from the last one. Connection changes also pass through a tracker that remembers how an
 * attempt began and decides whether the user should be notified. Inward, a tray click arrives as a
 * host call that starts a connect or disconnect and is answered without waiting for it. Work that
 * can outlast the bridge holds it through a QPointer.
 */
#include "client/screens/tray_bridge.h"

#include "client/app/app_container.h"
#include "client/screens/locations_sheet.h"
#include "client/screens/lumo_app.h"

#include <QLocale>
#include <QWidget>
#include <QWindow>

namespace orvel {

namespace {
// The one method taken from the host; other names are answered with `notImplemented`.
constexpr const char *kActionMethod = "trayConnectionAction";

// `disconnecting` is left out on purpose: without a recovery it is reported as disconnected, not
// as connecting.
bool isAttemptPhase(VlessPhase phase) {
    return phase == VlessPhase::preparing || phase == VlessPhase::connecting;
}

// "Location: Germany".
QString locationLine(const DesktopStrings &strings, const QString &name) {
    return strings.text(QStringLiteral("trayLocation")) + QStringLiteral(": ") + name;
}
} // namespace

// ---- TrayNoticeTracker --------------------------------------------------------------------------

TrayNotice TrayNoticeTracker::onChange(const VlessConnection &previous, const VlessConnection &next,
                                       bool recovering, bool suspended, bool windowFront) {
    // An attempt starts only from idle; preparing again after a failed try is the same one.
    if (next.phase == VlessPhase::preparing && previous.phase == VlessPhase::idle) {
        // The first mark that is set wins: tray, then recovery, then resume. Without a mark, the
        // origin depends on whether the window is in front at this moment.
        if (m_trayPending) {
            m_origin = Origin::tray;
        } else if (m_recoveryPending) {
            m_origin = Origin::recovery;
        } else if (m_resumePending) {
            m_origin = Origin::resume;
        } else {
            m_origin = windowFront ? Origin::window : Origin::background;
        }
        // Whichever mark won, the three are used up here, so a leftover one cannot label a later
        // attempt.
        m_trayPending = m_recoveryPending = m_resumePending = false;
        m_wasConnected = false;
        return TrayNotice::none;
    }
    // The check on the previous phase keeps a state change within `connected` from announcing the
    // connection twice.
    if (next.phase == VlessPhase::connected && previous.phase != VlessPhase::connected) {
        m_wasConnected = true;
        switch (m_origin) {
        case Origin::recovery:
            return TrayNotice::reconnected;
        case Origin::resume:
            // Back after a lease renewal whose drop was never announced.
            return TrayNotice::none;
        case Origin::window:
            // The window is looked at again: a user who pressed the button and then switched to
            // another program while it was connecting does get the notice.
            return windowFront ? TrayNotice::none : TrayNotice::connected;
        case Origin::tray:
        case Origin::background:
            return TrayNotice::connected;
        }
        return TrayNotice::none;
    }
    if (next.phase == VlessPhase::disconnecting && previous.phase == VlessPhase::connected &&
        recovering) {
        // The mark links this drop to the attempt that follows: connected to disconnecting gives
        // `reconnecting`, the move to idle keeps the mark while `recovering` holds, the next
        // `preparing` takes it as origin, and `connected` then gives `reconnected`.
        m_recoveryPending = true;
        return TrayNotice::reconnecting;
    }
    // Past this point the connection or attempt has just ended: the phase is idle now and was
    // something else before.
    if (next.phase != VlessPhase::idle || previous.phase == VlessPhase::idle) {
        return TrayNotice::none;
    }
    // Ended. A reconnect still under way keeps its mark for the attempt that follows.
    if (!recovering) {
        m_recoveryPending = false;
    }
    // An end while suspended marks the next attempt as a resume, which stays silent when it
    // connects.
    if (suspended) {
        m_resumePending = true;
    }
    // Read and cleared in one step, so that one connection is counted as lost at most once.
    const bool wasConnected = std::exchange(m_wasConnected, false);
    if (!next.error) {
        // The user's disconnect, a settings change, a lease renewal or a reconnect under way.
        return TrayNotice::none;
    }
    // A failed recovery or resume counts as a loss although that attempt itself did not connect:
    // `preparing` has reset `m_wasConnected`, but the user did have a connection before it.
    if (wasConnected || m_origin == Origin::recovery || m_origin == Origin::resume) {
        return TrayNotice::lost;
    }
    if (m_origin == Origin::window && windowFront) {
        // The page shows the failure where the user pressed the button.
        return TrayNotice::none;
    }
    // What is left has not been connected: an attempt from the tray or the background, or one from
    // a window that is no longer in front.
    return TrayNotice::failed;
}

// ---- The report ---------------------------------------------------------------------------------

QVariantMap trayConnectionReport(const TrayReportInput &input, const DesktopStrings &strings) {
    // The result depends on the input and the strings alone; the bridge gathers the live state in
    // `_report`.
    const VlessPhase phase = input.connection.phase;
    QString state = QStringLiteral("disconnected");
    if (phase == VlessPhase::connected) {
        state = QStringLiteral("connected");
    } else if (isAttemptPhase(phase) || input.recovering) {
        // Recovery counts as connecting even while the phase is idle or disconnecting, so the tray
        // does not flip to disconnected between the drop and the next try.
        state = QStringLiteral("connecting");
    } else if (phase == VlessPhase::idle && input.connection.error && input.signedIn) {
        // Until the next attempt; a signed-out client has nothing that failed to show.
        state = QStringLiteral("failed");
    }

    // `actionText` is the label and `action` the request behind it. A label with an empty action
    // is shown but asks for nothing; signed out, both stay empty.
    QString action;
    QString actionText;
    QString location;
    if (input.signedIn) {
        // The same test as `active` in `handleHostCall`; keep the two alike, or the tray will
        // offer an action that the call then treats as already done.
        const bool active = phase != VlessPhase::idle || input.recovering;
        if (active) {
            actionText = strings.text(QStringLiteral("disconnect"));
            // Already going down: shown, but nothing more to ask for.
            if (phase != VlessPhase::disconnecting || input.recovering) {
                action = QStringLiteral("disconnect");
            }
        } else {
            actionText = strings.text(QStringLiteral("connect"));
            // Without a subscription or a selected location, "connect" is shown with no action
            // behind it.
            if (input.subscribed && input.locationName) {
                action = QStringLiteral("connect");
            }
        }
        // An empty name still allows connecting but gives no location line, which would otherwise
        // end after the colon.
        if (input.locationName && !input.locationName->isEmpty()) {
            location = locationLine(strings, *input.locationName);
        }
    }
    // The four keys are always present, with an empty string for what does not apply.
    return QVariantMap{{QStringLiteral("state"), state},
                       {QStringLiteral("action"), action},
                       {QStringLiteral("actionText"), actionText},
                       {QStringLiteral("locationText"), location}};
}

// ---- TrayBridge ---------------------------------------------------------------------------------

TrayBridge::TrayBridge(AppContainer &container, QWidget *window, QObject *parent)
    : QObject(parent), m_container(container), m_window(window),
      m_channel(&container.windowChannel()) {
    // `install` finds an existing bridge by this name.
    setObjectName(QStringLiteral("tray-bridge"));
    // The handler holds a QPointer and not `this`, so a call that comes after the bridge is gone
    // is answered with `notImplemented`.
    m_channel->setLibraryCallHandler(
        [self = QPointer<TrayBridge>(this)](const QString &method, const QVariant &argument) {
            return self ? self->handleHostCall(method, argument) : MethodResult::notImplemented();
        });
    VlessController &vless = container.vlessController();
    connect(&vless, &VlessController::stateChanged, this,
            [this](const VlessConnection &previous, const VlessConnection &next) {
                _onConnection(previous, next);
            });
    connect(&container.authController(), &AuthController::stateChanged, this,
            [this](const AuthState &, const AuthState &) { _report(); });
    connect(&container.preferencesController(), &PreferencesController::stateChanged, this,
            [this](const PreferencesState &, const PreferencesState &) { _report(); });
    connect(&container, &AppContainer::visibleVpnServersChanged, this,
            [this](const VpnServersState &, const VpnServersState &) { _report(); });
    // The store may not be ready when the bridge is built, so following the servers is tried again
    // whenever the store changes.
    connect(&container, &AppContainer::prefsStoreChanged, this, [this] { _followServers(); });
    connect(&container.appUpdateService(), &AppUpdateService::stateChanged, this,
            [this](const AppUpdateState &, const AppUpdateState &next) { _onUpdate(next); });
    _followServers();
    // `_followServers` reports by itself only once it has the list; this call gives the tray a
    // first state when it does not.
    _report();
}

TrayBridge::~TrayBridge() {
    if (m_channel) {
        m_channel->setLibraryCallHandler({});
    }
}

// Safe to call again for the same root: the bridge already there is returned and the new arguments
// are not used. A new bridge is owned by `root`, while the window it watches is the top-level one
// around it.
TrayBridge *TrayBridge::install(AppContainer &container, QWidget &root) {
    if (auto *existing = root.findChild<TrayBridge *>(QStringLiteral("tray-bridge"),
                                                      Qt::FindDirectChildrenOnly)) {
        return existing;
    }
    return new TrayBridge(container, root.window(), &root);
}

bool TrayBridge::windowFront() const {
    // A minimised window can still count as visible in Qt, hence the separate check.
    if (!m_window || !m_window->isVisible() || m_window->isMinimized()) {
        return false;
    }
    // The system's focus window can lead the application's own notion of it by a turn.
    const QWindow *handle = m_window->windowHandle();
    return m_window->isActiveWindow() || (handle && handle->isActive());
}

// Looked up afresh on each use, so a changed language shows in the next report; the preferences
// signal triggers that report.
DesktopStrings TrayBridge::_strings() const {
    return DesktopStrings::forLanguage(LumoApp::resolveLocale(
        m_container.preferencesController().state().localeCode, QLocale::system()));
}

// Does its work once. The flag is set after the list could be read, so a failed read leaves it
// false and the next store change tries again.
void TrayBridge::_followServers() {
    if (m_followingServers || !m_container.prefsStore().isReady()) {
        return;
    }
    try {
        // Creates the list (and its visible view) once the store is there; changes then
        // arrive through visibleVpnServersChanged.
        m_container.visibleVpnServers();
        m_followingServers = true;
    } catch (...) {
        // The stored profiles cannot be read: the page says so; the tray offers no location.
        return;
    }
    _report();
}

std::optional<QString> TrayBridge::_locationName(bool idle) {
    // Until the store has been read, the list is not touched. No name also means no connect action
    // in the report.
    if (!m_followingServers) {
        return std::nullopt;
    }
    try {
        // Idle: what the connection page would connect to; else the location in use.
        const VpnServersState &list =
            idle ? m_container.visibleVpnServers() : m_container.vpnServers().state();
        const auto server = list.selectedServer();
        if (!server) {
            return std::nullopt;
        }
        return locationDisplayName(*server);
    } catch (...) {
        return std::nullopt;
    }
}

// Reads everything anew from the controllers and does not use the signal's arguments, so it does
// not matter which change came first or how many came together.
void TrayBridge::_report() {
    VlessController &vless = m_container.vlessController();
    TrayReportInput input;
    input.connection = vless.state();
    input.recovering = vless.recovering();
    input.signedIn = m_container.authController().state().isAuthenticated();
    input.subscribed = m_container.authController().hasActiveSubscription();
    input.locationName = _locationName(input.connection.phase == VlessPhase::idle);
    QVariantMap report = trayConnectionReport(input, _strings());
    if (report == m_lastReport) {
        return;
    }
    // Stored before sending: `_send` clears it on failure, and storing it afterwards could mark a
    // report as delivered that was not.
    m_lastReport = report;
    startDetached(_send(QPointer<TrayBridge>(this), QStringLiteral("updateTrayConnection"),
                        std::move(report)),
                  "tray connection");
}

// The arguments are taken by value because the coroutine can go on after the caller's variables
// are gone.
QCoro::Task<> TrayBridge::_send(QPointer<TrayBridge> self, QString method, QVariantMap argument) {
    if (!self || !self->m_channel) {
        co_return;
    }
    try {
        co_await self->m_channel->invokeMethod(method, argument);
    } catch (...) {
        // No host handler yet, or a host without the tray's newer calls: sent again with the
        // next change.
        if (self && method == QLatin1String("updateTrayConnection")) {
            // With the last report forgotten, the next `_report` sends even if nothing has changed
            // since. A notification that fails is dropped and not repeated. `self` is tested again
            // because the bridge may have gone during the wait.
            self->m_lastReport.clear();
        }
    }
}

void TrayBridge::_notify(const QString &title, const QString &message, bool warning) {
    if (!m_container.settingsController().state().notificationsEnabled) {
        return;
    }
    QVariantMap notification{{QStringLiteral("title"), title},
                             {QStringLiteral("message"), message},
                             {QStringLiteral("kind"),
                              warning ? QStringLiteral("warning") : QStringLiteral("information")}};
    startDetached(_send(QPointer<TrayBridge>(this), QStringLiteral("showTrayNotification"),
                        std::move(notification)),
                  "tray notification");
}

void TrayBridge::_onConnection(const VlessConnection &previous, const VlessConnection &next) {
    VlessController &vless = m_container.vlessController();
    // The tracker must see every connection change, including those that lead to no notice or come
    // while notifications are off, because its marks build on the order of phases.
    const TrayNotice notice =
        m_tracker.onChange(previous, next, vless.recovering(), vless.suspended(), windowFront());
    _report();
    const DesktopStrings strings = _strings();
    const auto location = [&] {
        // `false` asks for the location in use from the full list, which need not be the one the
        // connection page would pick next.
        const auto name = _locationName(false);
        return name ? locationLine(strings, *name) : QString();
    };
    // The error is a key into the strings, so it is shown in the user's language.
    const auto errorText = [&] { return next.error ? strings.text(*next.error) : QString(); };
    switch (notice) {
    case TrayNotice::none:
        break;
    case TrayNotice::connected:
        _notify(strings.text(QStringLiteral("notifyConnected")), location(), false);
        break;
    case TrayNotice::reconnecting:
        _notify(strings.text(QStringLiteral("reconnecting")),
                strings.text(QStringLiteral("notifyReconnectingBody")), false);
        break;
    case TrayNotice::reconnected:
        _notify(strings.text(QStringLiteral("notifyReconnected")), location(), false);
        break;
    case TrayNotice::lost:
        _notify(strings.text(QStringLiteral("notifyLost")), errorText(), true);
        break;
    case TrayNotice::failed:
        _notify(strings.text(QStringLiteral("notifyFailed")), errorText(), true);
        break;
    }
}

void TrayBridge::_onUpdate(const AppUpdateState &next) {
    if (!next.info || !next.showUpdateAt(m_container.clock().nowUtc())) {
        return;
    }
    const QString version = next.info->latestVersion;
    // Update states can repeat for the same version; one announcement per version is enough.
    if (m_announcedVersion == version) {
        return;
    }
    // Noted before the window and the notification setting are checked. A version first seen with
    // the window in front is therefore not announced later, when the window has moved to the back.
    m_announcedVersion = version;
    // In front, the overlay is already on screen.
    if (windowFront()) {
        return;
    }
    const DesktopStrings strings = _strings();
    _notify(strings.text(QStringLiteral("notifyUpdate")),
            strings.text(QStringLiteral("notifyUpdateBody")) + QLatin1Char(' ') + version, false);
}

// Success means that the request was accepted or there was nothing to do, not that the connection
// is up: the work runs detached and its outcome reaches the tray through later reports.
MethodResult TrayBridge::handleHostCall(const QString &method, const QVariant &argument) {
    if (method != QLatin1String(kActionMethod)) {
        return MethodResult::notImplemented();
    }
    // An argument that is not a string becomes empty and is turned down by the next check.
    const QString action =
        argument.typeId() == QMetaType::QString ? argument.toString() : QString();
    if (action != QLatin1String("connect") && action != QLatin1String("disconnect")) {
        return MethodResult::error(QStringLiteral("tray_action"),
                                   QStringLiteral("Unknown tray action"));
    }
    VlessController &vless = m_container.vlessController();
    const bool active = vless.state().phase != VlessPhase::idle || vless.recovering();
    if (action == QLatin1String("disconnect")) {
        // Asked twice, or after the connection ended by itself: nothing left to do.
        if (active) {
            startDetached(vless.disconnect(), "tray disconnect");
        }
        return MethodResult::success();
    }
    // The tray may still show "connect" when an attempt is already running, so a late click counts
    // as done and starts no second one.
    if (active) {
        return MethodResult::success();
    }
    const MethodResult nothing = MethodResult::error(QStringLiteral("tray_connect"),
                                                     QStringLiteral("Nothing to connect to"));
    // The conditions behind the reported action are checked again, since they may have changed
    // after the tray last heard from the client. `m_followingServers` keeps the list from being
    // read before the store is ready.
    if (!m_container.authController().state().isAuthenticated() ||
        !m_container.authController().hasActiveSubscription() || !m_followingServers) {
        return nothing;
    }
    std::optional<VpnServerItem> server;
    bool select = false;
    try {
        const VpnServersState &list = m_container.visibleVpnServers();
        server = list.selectedServer();
        // The visible list can offer a server other than the one whose id is stored as selected;
        // that one then has to be selected before connecting.
        select = server && list.selectedServerId != server->id;
    } catch (...) {
    }
    if (!server) {
        return nothing;
    }
    // Told to the tracker before the connect starts, because `onChange` settles the origin at the
    // first move to `preparing`, which can come at once.
    m_tracker.trayRequested();
    startDetached(_connectFromTray(QPointer<TrayBridge>(this), server->id, select), "tray connect");
    return MethodResult::success();
}

QCoro::Task<> TrayBridge::_connectFromTray(QPointer<TrayBridge> self, QString serverId,
                                           bool select) {
    // As the connection page's button: the shown location becomes the selected one first.
    if (select) {
        // Selecting is awaited so that the choice is in place before connecting. The bridge can be
        // destroyed in the meantime, so `self` is checked before it is used again.
        co_await self->m_container.vpnServers().selectServer(serverId);
        if (!self) {
            co_return;
        }
    }
    // Everything needed from the bridge is fetched here, before the long wait; the wait itself no
    // longer touches `self`.
    auto connecting = self->m_container.vlessController().connectWithSettings(
        std::move(serverId), self->m_container.settingsController().state());
    co_await std::move(connecting);
    if (self) {
        self->m_tracker.trayRequestDone();
    }
}

} // namespace orvel
