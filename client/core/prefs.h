#pragma once

// The settings file store: one JSON object in `config.json` in the application data folder,
// loaded whole at creation and rewritten whole, in request order, after every change.

#include "client/core/async.h"

#include <QCoroTask>
#include <QDir>
#include <QString>

#include <nlohmann/json.hpp>

#include <memory>
#include <optional>

namespace orvel {

using ordered_json = nlohmann::ordered_json;

// The JSON library copies, compares and writes nested values recursively, so a document nested
// deeper than this would overflow the stack. Nothing this client stores comes close.
inline constexpr int maxJsonDepth = 512;
// True when no array or object in the JSON text nests deeper than `maxDepth` (texts inside
// strings do not count). A linear scan that does not validate the text.
bool jsonDepthWithin(const char *begin, const char *end, int maxDepth = maxJsonDepth);

class PrefsStore {
public:
    // Loads `config.json`, or on a first start (no file) begins with an empty map and writes
    // `{}` at once, creating the folder. Fails, leaving the file untouched, when it cannot be
    // read, is not valid JSON (an empty file included) or does not hold a JSON object.
    static QCoro::Task<std::shared_ptr<PrefsStore>> create();

    // The application data folder, computed afresh on every call (not created here): APPDATA,
    // else LOCALAPPDATA, else (not on Windows) ~/.local/share, else the temporary folder,
    // followed by OrvelVPN.
    static QDir windowsDirectory();

    // Absent key (or null): nothing. Throws TypeError when the value is not a text.
    std::optional<QString> getString(const QString &key) const;
    // Absent key (or null): `defaultValue`. Throws TypeError when the value is not a boolean.
    bool getBool(const QString &key, bool defaultValue = false) const;

    // The map changes at once (visible to every later read); the returned task completes when
    // the write of this moment's snapshot has reached the disk, and fails if that write failed.
    // Writes run one at a time in request order; a failed one does not stop the next.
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
