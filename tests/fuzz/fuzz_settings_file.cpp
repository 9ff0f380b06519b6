// A config.json that a user or another program may have edited: the store either refuses it
// with its own error or loads a map that, written back and loaded again, is the same map.

#include "fuzz_support.h"
#include "support/task_helpers.h"

#include "client/core/errors.h"
#include "client/core/prefs.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <memory>

using namespace orvel;

namespace {

QTemporaryDir *dataRoot = nullptr;

QString configPath() {
    return PrefsStore::windowsDirectory().filePath(QStringLiteral("config.json"));
}

std::shared_ptr<PrefsStore> load() {
    return testing::await(PrefsStore::create());
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    fuzz::ensureApplication();
    // Small files written and renamed for every input: keep them in memory when possible.
    const QString base =
        QDir(QStringLiteral("/dev/shm")).exists() ? QStringLiteral("/dev/shm") : QDir::tempPath();
    dataRoot = new QTemporaryDir(base + QStringLiteral("/orvel-fuzz-XXXXXX"));
    qputenv("APPDATA", dataRoot->path().toUtf8());
    QDir().mkpath(PrefsStore::windowsDirectory().path());
    std::atexit([] { delete dataRoot; });
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    {
        QFile file(configPath());
        FUZZ_CHECK(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write(fuzz::bytes(data, size));
    }
    std::shared_ptr<PrefsStore> store;
    try {
        store = load();
    } catch (const FormatError &) {
        // Refused: the file must be left exactly as it was.
        QFile file(configPath());
        FUZZ_CHECK(file.open(QIODevice::ReadOnly));
        FUZZ_CHECK(file.readAll() == fuzz::bytes(data, size));
        return 0;
    }
    const ordered_json map = store->exportAll();
    FUZZ_CHECK(map.is_object());
    for (const auto &[key, value] : map.items()) {
        const QString name = QString::fromStdString(key);
        try {
            store->getString(name);
        } catch (const TypeError &) {
            FUZZ_CHECK(!value.is_string() && !value.is_null());
        }
        try {
            store->getBool(name);
        } catch (const TypeError &) {
            FUZZ_CHECK(!value.is_boolean() && !value.is_null());
        }
    }
    // Removing an absent key rewrites the file from the map as it is.
    testing::await(store->remove(QStringLiteral("\x01fuzz-absent")));
    store.reset();
    const ordered_json reread = load()->exportAll();
    FUZZ_CHECK(reread == map, QString::fromStdString(reread.dump()));
    FUZZ_CHECK(reread.dump() == map.dump());
    return 0;
}
