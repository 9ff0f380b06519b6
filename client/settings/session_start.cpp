/*
 * Reads, writes and removes the session start entry through the platform functions, for a program
 * path fixed at construction. Each call turns a std::exception into a FormatError with one shared
 * key, so callers handle a single kind of failure.
 */
#include "client/settings/session_start.h"

#include "client/core/errors.h"
#include "platform/session_start.h"

#include <QCoreApplication>
#include <QDir>

namespace orvel {

// With an empty path the QCoreApplication object must already exist, as Qt takes the executable's
// path from it. A given path is kept as it is, separators included.
SessionStartEntry::SessionStartEntry(QString programPath)
    : m_programPath(programPath.isEmpty()
                        ? QDir::toNativeSeparators(QCoreApplication::applicationFilePath())
                        : std::move(programPath)) {}

SessionStartEntry::State SessionStartEntry::state() const {
    try {
        switch (platform::sessionStartState(m_programPath.toStdString())) {
        case platform::SessionStartState::absent:
            return State::absent;
        case platform::SessionStartState::current:
            return State::current;
        case platform::SessionStartState::other:
            return State::other;
        }
    } catch (const std::exception &) {
        throw FormatError(kSessionStartFailed);
    }
    return State::absent;
}

void SessionStartEntry::write() {
    try {
        platform::registerSessionStart(m_programPath.toStdString());
    } catch (const std::exception &) {
        throw FormatError(kSessionStartFailed);
    }
}

void SessionStartEntry::remove() {
    try {
        // No path is passed, so m_programPath plays no part in a removal.
        platform::unregisterSessionStart();
    } catch (const std::exception &) {
        throw FormatError(kSessionStartFailed);
    }
}

} // namespace orvel
