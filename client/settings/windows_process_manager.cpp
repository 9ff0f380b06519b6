/*
 * Fetches the running processes over the method channel and turns the loosely typed answer into a
 * checked, sorted list. getRunningProcesses does the asking and processListFromChannel the
 * checking; both report failure with the same error key, so a caller has one case to handle.
 */
#include "client/settings/windows_process_manager.h"

#include "client/channel/method_channel.h"
#include "client/core/errors.h"

#include <QSet>

#include <algorithm>

namespace orvel {

namespace {

const QString kProcessError = QStringLiteral("processError");

[[noreturn]] void malformed() {
    throw FormatError(kProcessError);
}

// Compares the exact type because QVariant would also convert a number to text.
bool isText(const QVariant &value) {
    return value.typeId() == QMetaType::QString;
}

bool isInteger(const QVariant &value) {
    switch (value.typeId()) {
    case QMetaType::Int:
    case QMetaType::LongLong:
    case QMetaType::UInt:
    case QMetaType::ULongLong:
        return true;
    default:
        return false;
    }
}

} // namespace

QList<ProcessInfo> processListFromChannel(const QVariant &result) {
    if (!result.isValid() || result.isNull()) {
        return {};
    }
    if (result.typeId() != QMetaType::QVariantList) {
        malformed();
    }
    QList<ProcessInfo> processes;
    QSet<QString> seen;
    for (const QVariant &element : result.toList()) {
        if (element.typeId() != QMetaType::QVariantMap) {
            malformed();
        }
        const QVariantMap map = element.toMap();
        const QVariant path = map.value(QStringLiteral("path"));
        // A missing "path" gives an invalid QVariant, so it counts as malformed too.
        if (!isText(path)) {
            malformed();
        }
        const QString pathText = path.toString();
        if (pathText.isEmpty()) {
            continue;
        }
        // Lower case serves the comparison only: of "C:\A\x.exe" and "c:\a\X.EXE" the first stays,
        // in its own spelling.
        const QString key = pathText.toLower();
        if (seen.contains(key)) {
            continue;
        }
        const QVariant name = map.value(QStringLiteral("name"));
        // Name and pid are checked only for entries that will be kept, so a bad name beside an
        // empty or repeated path does not fail the list. The pid must be an integer but is not
        // stored.
        if (!isText(name) || !isInteger(map.value(QStringLiteral("pid")))) {
            malformed();
        }
        seen.insert(key);
        processes.append(ProcessInfo{name.toString(), pathText});
    }
    // The stable sort leaves entries with equal names in the host's order.
    std::stable_sort(processes.begin(), processes.end(),
                     [](const ProcessInfo &a, const ProcessInfo &b) {
                         return a.name.toLower() < b.name.toLower();
                     });
    return processes;
}

WindowsProcessManager::WindowsProcessManager(MethodChannel *channel) : m_channel(channel) {}

QCoro::Task<QList<ProcessInfo>> WindowsProcessManager::getRunningProcesses() {
    // The QPointer turns null when the channel is destroyed, so this also covers a channel that
    // went away after construction.
    if (m_channel.isNull()) {
        throw FormatError(kProcessError);
    }
    QVariant result;
    try {
        result = co_await m_channel->invokeMethod(QStringLiteral("listProcesses"));
    } catch (const std::exception &) {
        // The host's error, no host, or an answer the channel cannot carry.
        throw FormatError(kProcessError);
    }
    co_return processListFromChannel(result);
}

} // namespace orvel
