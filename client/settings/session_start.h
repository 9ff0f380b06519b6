#pragma once

// The entry that starts the program with the user's session (the Windows Run value, the Linux
// XDG autostart file; see platform/session_start.h), for this executable.

#include <QString>

namespace orvel {

// The error key of an entry the system would not write, read or remove.
inline const QString kSessionStartFailed = QStringLiteral("sessionStartFailed");

class SessionStartEntry {
public:
    enum class State { absent, current, other };

    // Empty: the running executable (in the system's own separators).
    explicit SessionStartEntry(QString programPath = QString());
    virtual ~SessionStartEntry() = default;

    const QString &programPath() const { return m_programPath; }

    // Each throws FormatError("sessionStartFailed") when the system refuses.
    virtual State state() const;
    virtual void write();
    virtual void remove();

private:
    QString m_programPath;
};

} // namespace orvel
