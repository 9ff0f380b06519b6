/*
 * Keeps the settings as one JSON object in memory and mirrors it to disk. create() loads and
 * checks an existing file or writes a first one, and from then on reads touch only the map. A
 * change updates the map first and then queues a write of the text serialised at that moment. The
 * queue runs those writes in request order, and each goes to a temporary file that is synced and
 * renamed over the old one.
 */
#include "client/core/prefs.h"

#include "client/core/errors.h"

#include <QFile>
#include <QFileInfo>

#include <filesystem>
#include <system_error>

#ifdef Q_OS_WIN
#include <io.h>
#else
#include <unistd.h>
#endif

namespace orvel {

namespace {

const QString fileName = QStringLiteral("config.json");
const QString tempSuffix = QStringLiteral(".tmp");
// The temporary file gets this mode before any content goes into it, and the rename carries the
// mode over to the final file.
constexpr QFile::Permissions ownerOnly = QFile::ReadOwner | QFile::WriteOwner;

// Goes through UTF-16 so that names outside ASCII survive on Windows, where a narrow string would
// be read in the local code page.
std::filesystem::path toPath(const QString &path) {
    return std::filesystem::path(path.toStdU16String());
}

QString nativePath(const QString &path) {
    return QDir::toNativeSeparators(path);
}

[[noreturn]] void failWrite(const QString &what, const QString &path, const QString &reason) {
    // The three-argument arg() fills all places in one pass, so a path that itself contains "%3"
    // is not substituted again.
    throw FormatError(QStringLiteral("Cannot %1 %2: %3").arg(what, nativePath(path), reason));
}

// flush() hands QFile's own buffer to the system, and only then can the sync call push those bytes
// to the disk. In the other order the sync would miss whatever was still buffered.
bool syncToDisk(QFile &file) {
    if (!file.flush()) {
        return false;
    }
#ifdef Q_OS_WIN
    return ::_commit(file.handle()) == 0;
#else
    return ::fsync(file.handle()) == 0;
#endif
}

// Writes the whole snapshot beside the file and renames it over the file, so the file on disk
// is always one complete version or the next.
void writeSnapshot(const QString &path, const QByteArray &snapshot) {
    const QFileInfo info(path);
    if (!QDir().mkpath(info.absolutePath())) {
        failWrite(QStringLiteral("create the folder"), info.absolutePath(),
                  QStringLiteral("mkdir failed"));
    }
    const QString tempPath = path + tempSuffix;
    QFile temp(tempPath);
    // A stale temporary file keeps its old mode when reopened, hence the explicit
    // setPermissions.
    if (!temp.open(QIODevice::WriteOnly | QIODevice::Truncate, ownerOnly) ||
        !temp.setPermissions(ownerOnly)) {
        failWrite(QStringLiteral("write"), tempPath, temp.errorString());
    }
    // A short write counts as a failure too. The rename below is reached only after the full
    // content was written and synced, so a full disk leaves the old settings in place.
    if (temp.write(snapshot) != snapshot.size() || !syncToDisk(temp)) {
        // Copied before close(), which resets the file's error text.
        const QString reason = temp.errorString();
        temp.close();
        temp.remove();
        failWrite(QStringLiteral("write"), tempPath, reason);
    }
    temp.close();
    std::error_code error;
    // Unlike QFile::rename, this replaces an existing target. The temporary file sits in the same
    // folder, so the rename stays within one file system.
    std::filesystem::rename(toPath(tempPath), toPath(path), error);
    if (error) {
        QFile::remove(tempPath);
        failWrite(QStringLiteral("replace"), path, QString::fromStdString(error.message()));
    }
}

// Being a coroutine, it stores an exception from writeSnapshot() in the returned task, where the
// awaiting caller receives it. It has no suspension point: the write blocks the event loop until
// it is done.
QCoro::Task<> writeStep(QString path, QByteArray snapshot) {
    writeSnapshot(path, snapshot);
    co_return;
}

QByteArray serialise(const ordered_json &map) {
    // Indents by two spaces and leaves non-ASCII text unescaped. With the replace handler, invalid
    // UTF-8 in a value becomes the replacement character; the default handler would throw and make
    // every later save fail.
    std::string text = map.dump(2, ' ', false, ordered_json::error_handler_t::replace);
    text.push_back('\n');
    return QByteArray(text.data(), static_cast<qsizetype>(text.size()));
}

QString nonEmptyEnv(const char *name) {
    return qEnvironmentVariableIsEmpty(name) ? QString() : qEnvironmentVariable(name);
}

[[noreturn]] void failLoad(const QString &path, const QString &reason) {
    throw FormatError(QStringLiteral("%1: %2").arg(nativePath(path), reason));
}

// Where the parser gives up on `bytes`, found again by a pass that builds nothing.
std::size_t jsonErrorByte(const QByteArray &bytes) {
    // The value callbacks return true to keep the parser going and discard what they get. Only
    // parse_error() records something, and its false ends the pass. A number such as 1e999 is
    // reported there with a position, while the ordinary parse throws an out_of_range exception
    // that has none.
    struct Position : nlohmann::json_sax<ordered_json> {
        std::size_t byte = 0;
        bool null() override { return true; }
        bool boolean(bool) override { return true; }
        bool number_integer(number_integer_t) override { return true; }
        bool number_unsigned(number_unsigned_t) override { return true; }
        bool number_float(number_float_t, const string_t &) override { return true; }
        bool string(string_t &) override { return true; }
        bool binary(binary_t &) override { return true; }
        bool start_object(std::size_t) override { return true; }
        bool key(string_t &) override { return true; }
        bool end_object() override { return true; }
        bool start_array(std::size_t) override { return true; }
        bool end_array() override { return true; }
        bool parse_error(std::size_t position, const std::string &,
                         const nlohmann::detail::exception &) override {
            byte = position;
            return false;
        }
    } sax;
    ordered_json::sax_parse(bytes.constData(), bytes.constData() + bytes.size(), &sax);
    return sax.byte;
}

// The error texts name the file and the position only: the file holds the connection link,
// so no part of its content may reach an error screen.
ordered_json loadFile(const QString &path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        failLoad(path, QStringLiteral("cannot be read (%1)").arg(file.errorString()));
    }
    const QByteArray bytes = file.readAll();
    // readAll() returns whatever it got before an error, so the error state has to be checked
    // before the bytes are taken for the whole file.
    if (file.error() != QFileDevice::NoError) {
        failLoad(path, QStringLiteral("cannot be read (%1)").arg(file.errorString()));
    }
    // Runs on the raw bytes, before a deeply nested value exists that a later copy or dump would
    // recurse through.
    if (!jsonDepthWithin(bytes.constData(), bytes.constData() + bytes.size())) {
        failLoad(path, QStringLiteral("nests deeper than %1 levels").arg(maxJsonDepth));
    }
    ordered_json parsed;
    try {
        parsed = ordered_json::parse(bytes.constData(), bytes.constData() + bytes.size());
    } catch (const ordered_json::parse_error &e) {
        failLoad(path, QStringLiteral("is not valid JSON (at byte %1)").arg(e.byte));
    } catch (const ordered_json::exception &) {
        // Other failures (a number out of range) carry no position, and their texts quote
        // the file.
        failLoad(path, QStringLiteral("is not valid JSON (at byte %1)").arg(jsonErrorByte(bytes)));
    }
    // Valid JSON such as [] or 3 is refused as well, because the getters and setters look members
    // up by key.
    if (!parsed.is_object()) {
        failLoad(path, QStringLiteral("does not hold a JSON object"));
    }
    return parsed;
}

} // namespace

// Counts open brackets outside strings. With maxDepth 2, [[1]] passes, [[[1]]] stops at the third
// bracket, and {"a":"[[["} reaches only depth 1. Unbalanced brackets are not reported here; they
// are left to the parser.
bool jsonDepthWithin(const char *begin, const char *end, int maxDepth) {
    int depth = 0;
    bool inString = false;
    for (const char *p = begin; p < end; ++p) {
        const char c = *p;
        if (inString) {
            if (c == '\\') {
                // Steps over the escaped character, so \" does not end the string. A backslash as
                // the last byte moves p past end, which is why the loop tests p < end rather than
                // p != end.
                ++p;
            } else if (c == '"') {
                inString = false;
            }
        } else if (c == '"') {
            inString = true;
        } else if (c == '[' || c == '{') {
            if (++depth > maxDepth) {
                return false;
            }
        } else if (c == ']' || c == '}') {
            --depth;
        }
    }
    return true;
}

// The map is what readers see and may be ahead of the file while writes are queued or after one
// has failed.
struct PrefsStore::Private {
    QString path;
    ordered_json map = ordered_json::object();
    SerialQueue writes;

    // The snapshot is taken now, at the request, not when the write gets its turn.
    QCoro::Task<> flush() {
        // The step holds copies of the path and the text, not a pointer to the store, so a queued
        // write does not depend on the store still existing when its turn comes.
        return writes.run(
            [path = path, snapshot = serialise(map)] { return writeStep(path, snapshot); });
    }
};

PrefsStore::PrefsStore(std::unique_ptr<Private> d) : d(std::move(d)) {}

// Defined here because the unique_ptr needs the complete Private type to delete it, and the header
// only declares that type.
PrefsStore::~PrefsStore() = default;

QCoro::Task<std::shared_ptr<PrefsStore>> PrefsStore::create() {
    auto d = std::make_unique<Private>();
    d->path = windowsDirectory().filePath(fileName);
    const bool exists = QFileInfo::exists(d->path);
    if (exists) {
        // A failure here leaves create() before anything is written, so a damaged file is kept as
        // it is and not replaced by an empty one.
        d->map = loadFile(d->path);
    }
    auto store = std::make_shared<PrefsStore>(std::move(d));
    // No platform we build for has an older preference store to import from, so a first
    // start begins empty and writes the file at once.
    if (!exists && !QFileInfo::exists(store->d->path)) {
        // Awaited, so create() itself fails when the folder or file cannot be written.
        co_await store->d->flush();
    }
    co_return store;
}

QDir PrefsStore::windowsDirectory() {
    QString base = nonEmptyEnv("APPDATA");
    if (base.isEmpty()) {
        base = nonEmptyEnv("LOCALAPPDATA");
    }
#ifndef Q_OS_WIN
    if (base.isEmpty()) {
        const QString home = nonEmptyEnv("HOME");
        if (!home.isEmpty()) {
            base = home + QStringLiteral("/.local/share");
        }
    }
#endif
    if (base.isEmpty()) {
        base = QDir::tempPath();
    }
    return QDir(QDir::cleanPath(QDir::fromNativeSeparators(base) + QStringLiteral("/OrvelVPN")));
}

std::optional<QString> PrefsStore::getString(const QString &key) const {
    const auto it = d->map.find(key.toStdString());
    if (it == d->map.end() || it->is_null()) {
        return std::nullopt;
    }
    if (!it->is_string()) {
        throw TypeError(QStringLiteral("The setting %1 is not a text").arg(key));
    }
    const auto &text = it->get_ref<const std::string &>();
    return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

bool PrefsStore::getBool(const QString &key, bool defaultValue) const {
    const auto it = d->map.find(key.toStdString());
    if (it == d->map.end() || it->is_null()) {
        return defaultValue;
    }
    if (!it->is_boolean()) {
        throw TypeError(QStringLiteral("The setting %1 is not a boolean").arg(key));
    }
    return it->get<bool>();
}

// A plain function, not a coroutine: the map is changed and the snapshot taken before it returns.
// A new key is added at the end, while an existing one keeps its place in the file. If the write
// fails the map keeps the new value, and the next successful write saves it.
QCoro::Task<> PrefsStore::setString(QString key, QString value) {
    d->map[key.toStdString()] = value.toStdString();
    return d->flush();
}

QCoro::Task<> PrefsStore::setBool(QString key, bool value) {
    d->map[key.toStdString()] = value;
    return d->flush();
}

QCoro::Task<> PrefsStore::remove(QString key) {
    // Erasing an absent key changes nothing, yet the file is still rewritten.
    d->map.erase(key.toStdString());
    return d->flush();
}

ordered_json PrefsStore::exportAll() const {
    return d->map;
}

QString PrefsStore::filePath() const {
    return d->path;
}

} // namespace orvel
