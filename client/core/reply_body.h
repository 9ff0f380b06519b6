#pragma once

// Reading a network answer whole, bounded in time and in size: a body is collected as it
// arrives and the reply is aborted the moment it grows past the caller's limit, so an outside
// server can never make the client buffer more than that.

#include <QByteArray>
#include <QCoroTask>
#include <QNetworkReply>
#include <QPointer>

#include <chrono>

namespace orvel {

struct ReplyBody {
    QByteArray body;
    bool timedOut = false;
    // The declared length or the bytes received went past the limit; the body is incomplete.
    bool tooLarge = false;
};

// Waits until `reply` has finished (or is gone), collecting its body. The reply is aborted
// when `limit` passes first or when more than `maxBytes` arrive or are announced.
QCoro::Task<ReplyBody> readReplyBody(QPointer<QNetworkReply> reply, qint64 maxBytes,
                                     std::chrono::milliseconds limit);

} // namespace orvel
