#pragma once

#include <QString>
#include <QVariant>

#include <stdexcept>
#include <string>

namespace orvel {

// A failure whose message is an error key the interface string table knows (or shows as is).
class FormatError : public std::runtime_error {
public:
    explicit FormatError(const QString &message)
        : std::runtime_error(message.toStdString()), m_message(message) {}
    const QString &message() const { return m_message; }

private:
    QString m_message;
};

// A stored or received value has the wrong JSON type (reading is strict about types).
class TypeError : public std::runtime_error {
public:
    explicit TypeError(const QString &message)
        : std::runtime_error(message.toStdString()), m_message(message) {}
    const QString &message() const { return m_message; }

private:
    QString m_message;
};

// A wait that ran out of time. Callers turn it into the key their operation reports.
class TimeoutError : public std::runtime_error {
public:
    TimeoutError() : std::runtime_error("timeout") {}
};

// Text of any exception, for error screens and the failure log; never includes secrets because
// the failures of this program carry keys and outside messages only.
QString describeError(std::exception_ptr error);

} // namespace orvel
