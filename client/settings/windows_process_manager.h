#pragma once

// The running applications as the host reports them, for the application picker of the
// routing page.

#include <QCoroTask>
#include <QList>
#include <QPointer>
#include <QString>
#include <QVariant>

namespace orvel {

class MethodChannel;

struct ProcessInfo {
    // The executable's file name as the host reports it.
    QString name;
    // The executable's full path.
    QString path;

    bool operator==(const ProcessInfo &) const = default;
};

// Turns the host's answer into the picker's list: one entry per executable path (compared
// without letter case, the first copy wins), sorted by lower-case name. A null answer is an
// empty list. Throws FormatError("processError") for an element that is not a map or a field
// of the wrong kind.
QList<ProcessInfo> processListFromChannel(const QVariant &result);

class WindowsProcessManager {
public:
    explicit WindowsProcessManager(MethodChannel *channel);

    // Asks the host for "listProcesses". Any failure (the host's error, a channel without a
    // host, a malformed answer) throws FormatError("processError").
    QCoro::Task<QList<ProcessInfo>> getRunningProcesses();

private:
    QPointer<MethodChannel> m_channel;
};

} // namespace orvel
