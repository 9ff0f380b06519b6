/*
 * Supplies the connection controller with its operations and turns access and settings changes
 * into calls on it. The operations authorise, fetch and store through the account and profile
 * objects, which are held by QPointer, so a destroyed one yields a refusal or a skipped step.
 * Access changes resume, suspend or end the tunnel; changes to the protocol or split tunnel
 * settings end it. The signal handlers cannot await, so they start the controller's coroutines
 * detached.
 */
#include "client/tunnel/vless_controller_wiring.h"

#include "client/account/access_repository.h"
#include "client/account/auth_controller.h"
#include "client/settings/settings_controller.h"
#include "client/tunnel/vless_profile.h"

#include <QPointer>

namespace orvel {

namespace {
const QString kSubscriptionExpiredKey = QStringLiteral("subscriptionExpired");

// Waits for ready() before judging the subscription, then returns nothing when access is granted
// or an error key otherwise. The pointer is tested again after each await, because the account
// controller may be destroyed meanwhile.
QCoro::Task<std::optional<QString>> authorizeLease(QPointer<AuthController> auth) {
    if (!auth) {
        co_return kSubscriptionExpiredKey;
    }
    Completion<> ready = auth->ready();
    co_await ready;
    if (!auth) {
        co_return kSubscriptionExpiredKey;
    }
    if (auth->hasActiveSubscription()) {
        const bool allowed = co_await auth->ensureAccess(true);
        if (allowed) {
            co_return std::nullopt;
        }
        if (!auth) {
            co_return kSubscriptionExpiredKey;
        }
        // Prefers the reason the account controller recorded, and falls back to the expired key
        // when it has none.
        co_return auth->lastError().value_or(kSubscriptionExpiredKey);
    }
    // A saved session whose refresh failed for a passing reason keeps its own key, so the user
    // sees "try again" rather than "renew".
    const std::optional<QString> last = auth->lastError();
    // All the conditions must hold: no session, a token still pending, and one of these two keys.
    // Any other last error is reported as an expired subscription.
    if (!auth->session() && auth->pendingToken() && last &&
        (*last == u"accessUnavailable" || *last == u"tooManyAttempts")) {
        co_return *last;
    }
    co_return kSubscriptionExpiredKey;
}

QCoro::Task<VlessProfile> fetchServerProfile(QPointer<AuthController> auth,
                                             std::shared_ptr<AccessRepository> repository,
                                             QString serverId) {
    if (!auth || !auth->session()) {
        throw AccessFailure(QStringLiteral("sessionRevoked"));
    }
    // Copied out so that the request does not depend on the session object, which may change while
    // the call is running.
    const QString token = auth->session()->token;
    const VpnConnectResult result = co_await repository->connectServer(token, serverId);
    // A parse failure travels to the connect as an exception, and connectFailureKey turns it into
    // the final error key.
    co_return VlessProfile::parse(result.vlessUri);
}

QCoro::Task<> saveServerProfile(QPointer<VlessProfilesController> profiles, VlessProfile profile) {
    // Without a store the step succeeds with nothing saved, so the connect goes on.
    if (profiles) {
        co_await profiles->setProfile(std::move(profile));
    }
}

QCoro::Task<> clearProfiles(QPointer<VlessProfilesController> profiles) {
    if (profiles) {
        co_await profiles->clear();
    }
}
} // namespace

VlessController::Operations vlessControllerOperations(AuthController &auth,
                                                      std::shared_ptr<AccessRepository> repository,
                                                      VlessProfilesController &profiles,
                                                      TunnelEngineFactory engineFactory) {
    QPointer<AuthController> authRef(&auth);
    QPointer<VlessProfilesController> profilesRef(&profiles);
    VlessController::Operations ops;
    ops.engineFactory = std::move(engineFactory);
    // A missing account controller counts as no access, which makes the connect end as expired.
    ops.accessCheck = [authRef] {
        return authRef && authRef->accessValid() && authRef->hasActiveSubscription();
    };
    // The lambdas only forward to coroutine functions that take their arguments by value. If a
    // lambda were a coroutine itself, its captures would live in the closure rather than in the
    // coroutine frame, and could be gone after an await.
    ops.authorize = [authRef] { return authorizeLease(authRef); };
    ops.fetchProfile = [authRef, repository](QString serverId) {
        return fetchServerProfile(authRef, repository, std::move(serverId));
    };
    ops.saveProfile = [profilesRef](VlessProfile profile) {
        return saveServerProfile(profilesRef, std::move(profile));
    };
    return ops;
}

QMetaObject::Connection followAccessState(VlessController &controller, AuthController &auth,
                                          VlessProfilesController &profiles) {
    QPointer<VlessController> controllerRef(&controller);
    QPointer<AuthController> authRef(&auth);
    QPointer<VlessProfilesController> profilesRef(&profiles);
    // The controller is the context object, so Qt drops the connection when it is destroyed.
    return QObject::connect(
        &auth, &AuthController::stateChanged, &controller,
        [controllerRef, authRef, profilesRef](const AuthState &, const AuthState &next) {
            if (!controllerRef || !authRef) {
                return;
            }
            // Signed in with a subscription but without valid access is treated as a passing
            // state: the tunnel is suspended and comes back once access is valid. The resume does
            // nothing unless a suspension came before.
            if (next.isAuthenticated() && authRef->hasActiveSubscription()) {
                if (authRef->accessValid()) {
                    startDetached(controllerRef->resumeAfterLease(), "tunnel resume after lease");
                } else {
                    startDetached(controllerRef->suspendForLease(), "tunnel suspend for lease");
                }
                return;
            }
            // A suspended tunnel is in the idle phase, so it is tested separately; disconnecting
            // cancels its resume. When neither holds, the call is skipped, since it would publish
            // an expired error for a tunnel that was not in use.
            if (controllerRef->active() || controllerRef->suspended()) {
                startDetached(controllerRef->disconnect(kSubscriptionExpiredKey),
                              "tunnel end without access");
            }
            startDetached(clearProfiles(profilesRef), "profile clear without access");
        });
}

QMetaObject::Connection followSettingsState(VlessController &controller,
                                            SettingsController &settings) {
    QPointer<VlessController> controllerRef(&controller);
    return QObject::connect(
        &settings, &SettingsController::stateChanged, &controller,
        [controllerRef](const SettingsState &previous, const SettingsState &next) {
            // Suspended counts here as well, because the stored request would otherwise resume
            // with the old routing and DNS.
            if (!controllerRef || !(controllerRef->active() || controllerRef->suspended())) {
                return;
            }
            // Other settings do not affect the tunnel's request, so changing them leaves the
            // connection up.
            if (previous.protocol != next.protocol || previous.splitTunnel != next.splitTunnel) {
                startDetached(controllerRef->disconnect(), "tunnel end after settings change");
            }
        });
}

} // namespace orvel
