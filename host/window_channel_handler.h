#pragma once

#include "client/channel/method_channel.h"

namespace orvel::host {

class HostWindow;

// The host's answers on the window channel: "updateTrayStatus", "isInstalledForUpdate",
// "guardVpnProcess" and "listProcesses", and beside them "quitApplication", the tray's
// "updateTrayConnection" and "showTrayNotification"; every other name is not implemented. The
// handler answers every call and never throws.
MethodHandler makeWindowChannelHandler(HostWindow &window);

} // namespace orvel::host
