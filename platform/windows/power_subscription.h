#pragma once

#include <windows.h>

namespace orvel::platform {

// DEVICE_NOTIFY_SUBSCRIBE_PARAMETERS of the Windows SDK, which the MinGW headers lack: what
// PowerRegisterSuspendResumeNotification calls back with DEVICE_NOTIFY_CALLBACK.
struct PowerSubscription {
    ULONG(CALLBACK *callback)(PVOID context, ULONG type, PVOID setting);
    PVOID context;
};

} // namespace orvel::platform
