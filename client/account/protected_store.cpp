/*
 * Keeps texts under keys in two stores with one interface: the system's keychain and a map in
 * memory. Each keychain operation makes its own job, waits for it in runJob and then turns the
 * job's error into a result or a ProtectedStoreError. The memory store sends its operations
 * through pass, which waits, then fails or logs, and the map is touched after that.
 */
#include "client/account/protected_store.h"

#include "client/core/async.h"

#include <qt6keychain/keychain.h>

#include <memory>

namespace orvel {

namespace {

// deleteLater keeps the job alive until control is back in the event loop, so a job released while
// its finished signal is still being delivered is not destroyed in the middle of it.
struct JobDeleter {
    void operator()(QKeychain::Job *job) const { job->deleteLater(); }
};

template <typename JobType> using JobPtr = std::unique_ptr<JobType, JobDeleter>;

template <typename JobType> JobPtr<JobType> makeJob(const QString &service, const QString &key) {
    JobPtr<JobType> job(new JobType(service));
    // By default a QtKeychain job deletes itself after finishing. The callers read its error and
    // data after the wait, and JobPtr releases it, so it must stay until then.
    job->setAutoDelete(false);
#ifdef Q_OS_WIN
    // The Credential Manager backend names an entry by its key alone; with the service in the
    // name, entries of other services (and other programs) stay apart.
    job->setKey(service + QLatin1Char('/') + key);
#else
    job->setKey(key);
#endif
    return job;
}

// Starts the job and waits for its end. Connected before the start, so an answer given at once
// is not missed.
QCoro::Task<> runJob(QKeychain::Job *job) {
    Completion<> done;
    // The handler holds a copy of the completion, and completing that copy ends the wait on done
    // below.
    QObject::connect(job, &QKeychain::Job::finished, job, [done]() mutable { done.complete(); });
    job->start();
    co_await done;
}

ProtectedStoreError storeError(const char *operation, const QString &key,
                               const QKeychain::Job &job) {
    return ProtectedStoreError(QStringLiteral("protected store %1 of %2 failed (%3: %4)")
                                   .arg(QString::fromLatin1(operation), key)
                                   .arg(static_cast<int>(job.error()))
                                   .arg(job.errorString()));
}

const char *operationName(MemoryProtectedStore::Operation operation) {
    switch (operation) {
    case MemoryProtectedStore::Operation::Read:
        return "read";
    case MemoryProtectedStore::Operation::Write:
        return "write";
    case MemoryProtectedStore::Operation::Remove:
        return "delete";
    }
    return "?";
}

// The result, such as "write orvel_device_id", is both the entry in the set of failing operations
// and the line in the log.
QString failingId(MemoryProtectedStore::Operation operation, const QString &key) {
    return QString::fromLatin1(operationName(operation)) + QLatin1Char(' ') + key;
}

} // namespace

KeychainProtectedStore::KeychainProtectedStore(QString service) : m_service(std::move(service)) {}

QCoro::Task<std::optional<QString>> KeychainProtectedStore::read(QString key) {
    auto job = makeJob<QKeychain::ReadPasswordJob>(m_service, key);
    co_await runJob(job.get());
    // An absent key is an ordinary answer, so it is told apart before the other errors are thrown.
    if (job->error() == QKeychain::EntryNotFound) {
        co_return std::nullopt;
    }
    if (job->error() != QKeychain::NoError) {
        throw storeError("read", key, *job);
    }
    co_return job->textData();
}

QCoro::Task<> KeychainProtectedStore::write(QString key, QString value) {
    auto job = makeJob<QKeychain::WritePasswordJob>(m_service, key);
    job->setTextData(value);
    co_await runJob(job.get());
    if (job->error() != QKeychain::NoError) {
        throw storeError("write", key, *job);
    }
}

QCoro::Task<> KeychainProtectedStore::remove(QString key) {
    auto job = makeJob<QKeychain::DeletePasswordJob>(m_service, key);
    co_await runJob(job.get());
    if (job->error() != QKeychain::NoError && job->error() != QKeychain::EntryNotFound) {
        throw storeError("delete", key, *job);
    }
}

std::optional<QString> MemoryProtectedStore::value(const QString &key) const {
    const auto it = m_values.constFind(key);
    if (it == m_values.constEnd()) {
        return std::nullopt;
    }
    return *it;
}

void MemoryProtectedStore::setFailing(Operation operation, const QString &key, bool failing) {
    if (failing) {
        m_failing.insert(failingId(operation, key));
    } else {
        m_failing.remove(failingId(operation, key));
    }
}

QCoro::Task<> MemoryProtectedStore::pass(Operation operation, QString key) {
    if (m_gate) {
        // Copied out because setGate may replace or clear the member during the wait. The gate is
        // looked at once, so one set later does not hold this operation again.
        const Completion<> gate = *m_gate;
        ++m_waiting;
        co_await gate;
        --m_waiting;
    }
    co_await sleepFor(m_delay);
    // Checked after the waits, so a setFailing call made meanwhile still counts. A failed
    // operation throws before the log line and before its caller touches the map, so a failed
    // write leaves the old value.
    if (m_failing.contains(failingId(operation, key))) {
        throw ProtectedStoreError(QStringLiteral("protected store %1 of %2 failed")
                                      .arg(QString::fromLatin1(operationName(operation)), key));
    }
    m_log.append(failingId(operation, key));
}

QCoro::Task<std::optional<QString>> MemoryProtectedStore::read(QString key) {
    co_await pass(Operation::Read, key);
    // Looked up after the wait, so the answer includes writes that finished in the meantime.
    co_return value(key);
}

QCoro::Task<> MemoryProtectedStore::write(QString key, QString value) {
    co_await pass(Operation::Write, key);
    m_values.insert(key, value);
}

QCoro::Task<> MemoryProtectedStore::remove(QString key) {
    co_await pass(Operation::Remove, key);
    m_values.remove(key);
}

} // namespace orvel
