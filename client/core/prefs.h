#pragma once

// The settings file store: one JSON object in `config.json` in the application data folder,
// loaded whole at creation and rewritten whole, in request order, after every change.

#include "client/core/async.h"

#include <QDir>
#include <QString>
#include <QCoroTask>

#include <nlohmann/json.hpp>

#include <memory>
#include <optional>

namespace orvel {

using ordered_json = nlohmann::ordered_json;

class PrefsStore {
public:
    // Loads `config.json` (or imports the legacy store and writes the file at once on a first
    // start). Fails, leaving the file untouched, when it cannot be read, is not valid JSON or
    // does not hold a JSON object.
    static QCoro::Task<std::shared_ptr<PrefsStore>> create();

    // The application data folder, computed afresh on every call (not created here).
    static QDir windowsDirectory();

    // Absent key: nothing. Throws TypeError when the value is not a text.
    std::optional<QString> getString(const QString &key) const;
    // Absent key: `defaultValue`. Throws TypeError when the value is not a boolean.
    bool getBool(const QString &key, bool defaultValue = false) const;

    // The map changes at once (visible to every later read); the returned task completes when
    // the write of this moment's snapshot has reached the disk, and fails if that write failed.
    QCoro::Task<> setString(QString key, QString value);
    QCoro::Task<> setBool(QString key, bool value);
    QCoro::Task<> remove(QString key);

    // A copy of the whole map, keys in file order.
    ordered_json exportAll() const;

    // Path of `config.json` this store writes.
    QString filePath() const;

    // Implementation detail: construction goes through create().
    struct Private;
    explicit PrefsStore(std::unique_ptr<Private> d);
    ~PrefsStore();

private:
    std::unique_ptr<Private> d;
};

} // namespace orvel
