#pragma once

#include "client/core/async.h"

#include <QObject>
#include <QPointer>
#include <QString>
#include <QVariant>

#include <functional>
#include <stdexcept>

namespace orvel {

// The host answered a call with an error.
class PlatformFailure : public std::runtime_error {
public:
    PlatformFailure(QString code, QString message, QVariant details = {})
        : std::runtime_error(code.toStdString()), m_code(std::move(code)),
          m_message(std::move(message)), m_details(std::move(details)) {}
    const QString &code() const { return m_code; }
    const QString &message() const { return m_message; }
    const QVariant &details() const { return m_details; }

private:
    QString m_code;
    QString m_message;
    QVariant m_details;
};

// The host does not know the method (or nobody answers the channel).
class NotImplemented : public std::runtime_error {
public:
    explicit NotImplemented(const QString &method)
        : std::runtime_error("not implemented: " + method.toStdString()), m_method(method) {}
    const QString &method() const { return m_method; }

private:
    QString m_method;
};

// One answer of the host to one call.
struct MethodResult {
    enum class Kind { Success, Error, NotImplemented };
    Kind kind = Kind::NotImplemented;
    QVariant value;
    QString code;
    QString message;
    QVariant details;

    static MethodResult success(QVariant value = {}) {
        return {Kind::Success, std::move(value), {}, {}, {}};
    }
    static MethodResult error(QString code, QString message, QVariant details = {}) {
        return {Kind::Error, {}, std::move(code), std::move(message), std::move(details)};
    }
    static MethodResult notImplemented() { return {}; }
};

using MethodHandler = std::function<MethodResult(const QString &method, const QVariant &argument)>;

// The value kinds the channel carries: null, bool, 32-bit and 64-bit integers, doubles, texts,
// lists and maps of those. Returns a deep copy, or throws std::invalid_argument for anything else.
QVariant channelCopy(const QVariant &value);

// A named channel between the application library and the host. Mostly the library calls and
// the host answers; the host's own requests (the tray menu's connect item) go the other way to
// the one handler the library installs. Every call is answered exactly once, always on a later
// turn of the event loop, with copies of the values, as across a real process boundary.
class MethodChannel : public QObject {
    Q_OBJECT
public:
    explicit MethodChannel(QString name, QObject *parent = nullptr);

    const QString &name() const { return m_name; }

    // The host installs one handler; without one every call is not implemented.
    void setMethodCallHandler(MethodHandler handler);

    // Returns the host's result, or throws PlatformFailure / NotImplemented.
    QCoro::Task<QVariant> invokeMethod(QString method, QVariant argument = {});

    // The other direction: the library installs one handler (none again when it goes); the
    // host calls it through invokeLibraryMethod, with the same copies, turns and failures.
    void setLibraryCallHandler(MethodHandler handler);
    bool hasLibraryCallHandler() const { return static_cast<bool>(m_libraryHandler); }
    QCoro::Task<QVariant> invokeLibraryMethod(QString method, QVariant argument = {});

private:
    static QCoro::Task<QVariant> _call(QPointer<MethodChannel> self,
                                       MethodHandler MethodChannel::*handler, QString method,
                                       QVariant argument);

    QString m_name;
    MethodHandler m_handler;
    MethodHandler m_libraryHandler;
};

inline constexpr const char *kWindowChannelName = "orvelvpn/window";

} // namespace orvel
