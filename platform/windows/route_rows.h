#pragma once

// In this order: each needs the one before.
#include <winsock2.h>
// clang-format off
#include <ws2ipdef.h>
#include <iphlpapi.h>
#include <netioapi.h>
// clang-format on

namespace orvel::platform {

// Whether one route the system reported changed counts as a change of the network
// (routeChangeCounts, with the adapter's alias as its name). A missing row counts: the system
// did not say which route changed.
bool routeRowCounts(const MIB_IPFORWARD_ROW2 *row);

} // namespace orvel::platform
