#pragma once

namespace orvel::platform {

// Turns SIGTERM, SIGHUP and SIGINT (the end of the user's session, a service manager, Ctrl+C)
// into a byte on a pipe, so the event loop can quit cleanly instead of the process dying with its
// guarded children left running. Returns the pipe's read end, or -1.
int watchTerminationSignals() noexcept;

} // namespace orvel::platform
