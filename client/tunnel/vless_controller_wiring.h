#pragma once

// How the connection controller is tied to the access controller, the service, the profile
// store and the settings in the running application.

#include "client/tunnel/vless_controller.h"

#include <QMetaObject>

#include <memory>

namespace orvel {

class AccessRepository;
class AuthController;
class SettingsController;
class VlessProfilesController;

// authorize: lease authorisation with reuse allowed; fetchProfile: the service's link for a
// server, parsed; saveProfile: the profile store; accessCheck: lease valid and subscription
// active.
VlessController::Operations vlessControllerOperations(AuthController &auth,
                                                      std::shared_ptr<AccessRepository> repository,
                                                      VlessProfilesController &profiles,
                                                      TunnelEngineFactory engineFactory);

// Suspends and resumes the tunnel with the lease, and ends it (clearing the stored profiles)
// when the user stops being signed in with an active subscription.
QMetaObject::Connection followAccessState(VlessController &controller, AuthController &auth,
                                          VlessProfilesController &profiles);

// Ends the tunnel, without reconnecting, when the DNS or routing settings change.
QMetaObject::Connection followSettingsState(VlessController &controller,
                                            SettingsController &settings);

} // namespace orvel
