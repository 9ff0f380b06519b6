/*
 * Ends a child process while the event loop keeps running. killAndReap() sends the kill and waits
 * for the exit signal; if the limit comes first, it passes ownership to killDetached(), which
 * leaves the object to delete itself.
 */
#include "client/core/process_end.h"

#include "client/core/async.h"

#include <QCoreApplication>

namespace orvel {

namespace {

QCoro::Task<> awaitEnd(Completion<> ended) {
    co_await ended;
}

} // namespace

void killDetached(std::unique_ptr<QProcess> process) {
    if (!process) {
        return;
    }
    process->disconnect();
    if (process->state() == QProcess::NotRunning) {
        return;
    }
    QProcess *left = process.release();
    QObject::connect(left, &QProcess::finished, left, &QObject::deleteLater);
    // A process that fails to start never emits finished(), so this handler has to free the object
    // in that case.
    QObject::connect(left, &QProcess::errorOccurred, left, [left](QProcess::ProcessError error) {
        if (error == QProcess::FailedToStart) {
            left->deleteLater();
        }
    });
    left->setParent(QCoreApplication::instance());
    left->kill();
}

QCoro::Task<> killAndReap(std::unique_ptr<QProcess> process, std::chrono::milliseconds limit) {
    if (!process) {
        co_return;
    }
    process->disconnect();
    if (process->state() == QProcess::NotRunning) {
        co_return;
    }
    Completion<> ended;
    // Connected after disconnect(), which would remove it, and before kill(), so the exit cannot
    // be missed.
    QObject::connect(process.get(), &QProcess::finished, process.get(),
                     [ended]() mutable { ended.complete(); });
    process->kill();
    try {
        co_await withTimeout(awaitEnd(ended), limit);
    } catch (const TimeoutError &) {
        killDetached(std::move(process));
    }
}

} // namespace orvel
