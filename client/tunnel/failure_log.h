#pragma once

// Reading the failure log `vpn-error.txt` back, for the diagnostics: its last lines, newest
// first, each split into the parts the supervisor wrote.

#include <QCoroTask>
#include <QDateTime>
#include <QList>
#include <QString>

#include <optional>

namespace orvel {

// One line: "<local time> <stage> <key>[ (<number>)]".
struct FailureLogEntry {
    // The whole line as written.
    QString line;
    // Local time, as the supervisor writes it; invalid when the line does not follow the format
    // (then stage and key are empty).
    QDateTime time;
    QString stage;
    QString key;
    std::optional<qint64> number;

    bool operator==(const FailureLogEntry &) const = default;
};

struct FailureLogRead {
    enum class Status { ok, missing, unreadable };
    Status status = Status::missing;
    // Newest first; empty unless ok (an ok log may still hold no line).
    QList<FailureLogEntry> entries;
};

FailureLogEntry parseFailureLogLine(const QString &line);

// Reads the last `limit` lines of the log at `path`, once every write requested so far has
// been made. A missing file is "missing"; a file that cannot be opened or is not a regular file
// is "unreadable". Only the log's end is read, so a file grown by hand costs no more than the
// trimmed log does.
QCoro::Task<FailureLogRead> readFailureLog(QString path, int limit);

} // namespace orvel
