#pragma once

// A settings file store in a temporary application data folder, for tests that need the real
// file on disk.

#include "client/core/prefs.h"
#include "support/task_helpers.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

namespace orvel::testing {

class StoreFolder {
public:
    StoreFolder() {
        qputenv("APPDATA", m_root.path().toUtf8());
        qunsetenv("LOCALAPPDATA");
    }

    QString folder() const { return m_root.filePath(QStringLiteral("OrvelVPN")); }
    QString configPath() const { return folder() + QStringLiteral("/config.json"); }

    void writeConfig(const QByteArray &bytes) const {
        QDir().mkpath(folder());
        QFile file(configPath());
        if (file.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
            file.write(bytes);
        }
    }

    QByteArray readConfig() const {
        QFile file(configPath());
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<unreadable>");
    }

    ordered_json readConfigJson() const {
        const QByteArray bytes = readConfig();
        return ordered_json::parse(bytes.constData(), bytes.constData() + bytes.size(), nullptr,
                                   false);
    }

    // Every later write fails, for root too: the file's place is taken by a folder.
    bool blockWrites() const {
        return QFile::remove(configPath()) &&
               QDir().mkpath(configPath() + QStringLiteral("/blocked"));
    }
    bool unblockWrites() const { return QDir(configPath()).removeRecursively(); }

    std::shared_ptr<PrefsStore> open() const { return await(PrefsStore::create()); }

private:
    QTemporaryDir m_root;
};

inline QString textAt(const ordered_json &object, const char *key) {
    const auto it = object.find(key);
    if (it == object.end()) {
        return QStringLiteral("<absent>");
    }
    return it->is_string() ? QString::fromStdString(it->get<std::string>())
                           : QString::fromStdString(it->dump());
}

// The text of a task's failure, or an empty text when it succeeded.
inline QString failureOf(QCoro::Task<> task) {
    try {
        await(std::move(task));
        return QString();
    } catch (const std::exception &e) {
        const QString text = QString::fromUtf8(e.what());
        return text.isEmpty() ? QStringLiteral("<failed>") : text;
    }
}

} // namespace orvel::testing
