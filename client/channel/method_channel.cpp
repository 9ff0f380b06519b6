#include "client/channel/method_channel.h"

#include <QPointer>

namespace orvel {

QVariant channelCopy(const QVariant &value) {
    switch (value.typeId()) {
    case QMetaType::UnknownType:
    case QMetaType::Nullptr:
        return QVariant();
    case QMetaType::Bool:
        return QVariant(value.toBool());
    case QMetaType::Int:
        return QVariant(value.toInt());
    case QMetaType::LongLong:
        return QVariant(value.toLongLong());
    case QMetaType::Double:
        return QVariant(value.toDouble());
    case QMetaType::QString:
        return QVariant(QString(value.toString()));
    case QMetaType::QVariantList: {
        QVariantList out;
        for (const QVariant &item : value.toList()) {
            out.append(channelCopy(item));
        }
        return out;
    }
    case QMetaType::QVariantMap: {
        QVariantMap out;
        const QVariantMap in = value.toMap();
        for (auto it = in.begin(); it != in.end(); ++it) {
            out.insert(it.key(), channelCopy(it.value()));
        }
        return out;
    }
    default:
        throw std::invalid_argument(std::string("channel cannot carry a value of type ") +
                                    value.metaType().name());
    }
}

MethodChannel::MethodChannel(QString name, QObject *parent)
    : QObject(parent), m_name(std::move(name)) {}

void MethodChannel::setMethodCallHandler(MethodHandler handler) {
    m_handler = std::move(handler);
}

void MethodChannel::setLibraryCallHandler(MethodHandler handler) {
    m_libraryHandler = std::move(handler);
}

QCoro::Task<QVariant> MethodChannel::invokeMethod(QString method, QVariant argument) {
    return _call(QPointer<MethodChannel>(this), &MethodChannel::m_handler, std::move(method),
                 std::move(argument));
}

QCoro::Task<QVariant> MethodChannel::invokeLibraryMethod(QString method, QVariant argument) {
    return _call(QPointer<MethodChannel>(this), &MethodChannel::m_libraryHandler, std::move(method),
                 std::move(argument));
}

QCoro::Task<QVariant> MethodChannel::_call(QPointer<MethodChannel> self,
                                           MethodHandler MethodChannel::*handler, QString method,
                                           QVariant argument) {
    // Copied before the first wait, as the codec encodes it when the call is made.
    const QVariant sent = channelCopy(argument);
    // The call crosses on a later turn and the answer comes back on another one.
    co_await sleepFor(std::chrono::milliseconds(0));
    if (!self || !((*self).*handler)) {
        throw NotImplemented(method);
    }
    MethodResult answer;
    try {
        // A copy: the handler may replace itself while it runs.
        const MethodHandler answering = (*self).*handler;
        answer = answering(method, sent);
    } catch (...) {
        // A handler that throws leaves the call unanswered on a real channel; here it is
        // reported and answered as an empty reply, which callers see as not implemented.
        reportUnhandledError(std::current_exception(), "window channel handler");
        answer = MethodResult::notImplemented();
    }
    const QVariant value = channelCopy(answer.value);
    const QVariant details = channelCopy(answer.details);
    co_await sleepFor(std::chrono::milliseconds(0));
    switch (answer.kind) {
    case MethodResult::Kind::Success:
        co_return value;
    case MethodResult::Kind::Error:
        throw PlatformFailure(answer.code, answer.message, details);
    case MethodResult::Kind::NotImplemented:
        break;
    }
    throw NotImplemented(method);
}

} // namespace orvel
