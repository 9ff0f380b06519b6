/*
 * Reads the end of the failure log and splits its lines into fields, newest first. readFailureLog
 * waits for pending writes, loads at most kTailBytes and passes the lines from the bottom up to
 * parseFailureLogLine. A line that does not follow the format is still returned, with its text and
 * no fields.
 */
#include "client/tunnel/failure_log.h"

#include "client/tunnel/vless_engine.h"

#include <QFile>
#include <QFileInfo>

namespace orvel {

namespace {

// The supervisor trims the log at 16 KiB; twice that covers a full log and its next line.
constexpr qint64 kTailBytes = 32 * 1024;

QCoro::Task<> awaitIdle(Completion<> idle) {
    co_await idle;
}

} // namespace

FailureLogEntry parseFailureLogLine(const QString &line) {
    FailureLogEntry entry;
    entry.line = line;
    // Empty parts are kept so that a doubled space shows up as an empty stage or key, or as a
    // wrong count, and the line is rejected.
    const QStringList parts = line.split(QLatin1Char(' '), Qt::KeepEmptyParts);
    if (parts.size() != 3 && parts.size() != 4) {
        return entry;
    }
    const QDateTime time = QDateTime::fromString(parts[0], Qt::ISODateWithMs);
    if (!time.isValid() || parts[1].isEmpty() || parts[2].isEmpty()) {
        return entry;
    }
    std::optional<qint64> number;
    if (parts.size() == 4) {
        const QString &last = parts[3];
        bool ok = false;
        // "(12)" gives 12. "12", "()" and a number too large for 64 bits leave `ok` false, and the
        // whole line then counts as not following the format.
        const qint64 value = last.startsWith(QLatin1Char('(')) && last.endsWith(QLatin1Char(')'))
                                 ? last.mid(1, last.size() - 2).toLongLong(&ok)
                                 : 0;
        if (!ok) {
            return entry;
        }
        number = value;
    }
    // The fields are filled only after all checks have passed, so an entry is never half parsed.
    entry.time = time;
    entry.stage = parts[1];
    entry.key = parts[2];
    entry.number = number;
    return entry;
}

QCoro::Task<FailureLogRead> readFailureLog(QString path, int limit) {
    // A line still on its way belongs in the answer.
    co_await awaitIdle(SingBoxEngine::failureLogIdle());
    FailureLogRead result;
    const QFileInfo info(path);
    if (!info.exists()) {
        co_return result;
    }
    QFile file(path);
    if (!info.isFile() || !file.open(QIODevice::ReadOnly)) {
        result.status = FailureLogRead::Status::unreadable;
        co_return result;
    }
    const qint64 size = file.size();
    const bool cut = size > kTailBytes;
    // For a log of 40000 bytes reading starts at 40000 - 32768 = 7232.
    if (cut && !file.seek(size - kTailBytes)) {
        result.status = FailureLogRead::Status::unreadable;
        co_return result;
    }
    // Splitting happens before decoding, so a cut inside a UTF-8 character can spoil only the
    // first piece, which is dropped.
    QList<QByteArray> lines = file.readAll().split('\n');
    if (cut && !lines.isEmpty()) {
        // The first piece is the end of a line that began before the part read.
        lines.removeFirst();
    }
    result.status = FailureLogRead::Status::ok;
    // Blank lines, such as the empty piece after a final line break, do not count towards `limit`.
    // A limit of zero or less gives an ok result without entries.
    for (qsizetype i = lines.size() - 1; i >= 0 && result.entries.size() < limit; --i) {
        QByteArray bytes = lines[i];
        if (bytes.endsWith('\r')) {
            bytes.chop(1);
        }
        const QString line = QString::fromUtf8(bytes).trimmed();
        if (!line.isEmpty()) {
            result.entries.append(parseFailureLogLine(line));
        }
    }
    co_return FailureLogRead(result);
}

} // namespace orvel
