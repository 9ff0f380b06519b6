#pragma once

// Ending a child process without blocking the event loop: the kill is sent at once and its
// exit is awaited (bounded) or, where nothing can wait, left to clean up after itself.

#include <QCoroTask>
#include <QProcess>

#include <chrono>
#include <memory>

namespace orvel {

// Kills `process` and waits at most `limit` for its exit. One still running then is handed to
// killDetached().
QCoro::Task<> killAndReap(std::unique_ptr<QProcess> process, std::chrono::milliseconds limit);

// Kills `process` and returns at once; the object deletes itself once the process has ended
// (or with the application, whichever comes first).
void killDetached(std::unique_ptr<QProcess> process);

} // namespace orvel
