/*
 * Collects the body of a network reply under a size limit and a time limit. Signal handlers append
 * the data to shared state and complete it when the reply finishes or is destroyed. Crossing
 * either limit sets a flag and aborts the reply, whose finished() signal then ends the wait.
 */
#include "client/core/reply_body.h"

#include "client/core/async.h"

#include <QTimer>

#include <memory>

namespace orvel {

namespace {

// Shared with the reply's signal handlers, which may run after the waiting frame is gone.
struct Collected {
    ReplyBody result;
    Completion<> done;
};

} // namespace

QCoro::Task<ReplyBody> readReplyBody(QPointer<QNetworkReply> reply, qint64 maxBytes,
                                     std::chrono::milliseconds limit) {
    auto state = std::make_shared<Collected>();
    if (!reply) {
        co_return ReplyBody{};
    }
    QNetworkReply *raw = reply.data();
    const auto overLimit = [raw, state]() {
        // Set before abort(), which can emit finished() at once and so re-enter take(); the flag
        // makes that call return.
        state->result.tooLarge = true;
        raw->abort();
    };
    const auto take = [raw, state, maxBytes, overLimit]() {
        if (state->result.tooLarge) {
            return;
        }
        state->result.body += raw->readAll();
        // With maxBytes 10, a body of 10 bytes passes and the 11th aborts.
        if (state->result.body.size() > maxBytes) {
            overLimit();
        }
    };
    QObject::connect(
        raw, &QNetworkReply::metaDataChanged, raw, [raw, state, maxBytes, overLimit]() {
            const QVariant declared = raw->header(QNetworkRequest::ContentLengthHeader);
            if (!state->result.tooLarge && declared.isValid() && declared.toLongLong() > maxBytes) {
                overLimit();
            }
        });
    QObject::connect(raw, &QIODevice::readyRead, raw, take);
    QObject::connect(raw, &QNetworkReply::finished, raw, [state, take]() {
        take();
        state->done.complete();
    });
    // A reply deleted early may never emit finished(); this still wakes the waiter.
    QObject::connect(raw, &QObject::destroyed, [state]() { state->done.complete(); });
    // A reply that has already finished emits no further signals, so its data is taken here.
    if (raw->isFinished()) {
        take();
        state->done.complete();
    }
    QTimer timer;
    timer.setSingleShot(true);
    QObject::connect(&timer, &QTimer::timeout, raw, [raw, state]() {
        state->result.timedOut = true;
        raw->abort();
    });
    timer.start(limit);
    co_await state->done;
    timer.stop();
    // An oversized body is dropped, whereas a timed-out one keeps what had arrived.
    if (state->result.tooLarge) {
        state->result.body.clear();
    }
    co_return ReplyBody(state->result);
}

} // namespace orvel
