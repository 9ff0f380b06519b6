/*
 * Runs the flag cache against a local HTTPS server and a temporary folder, and checks both the
 * requests that arrive and the files that remain. A test fills the site's flags, may seed cache
 * files, makes a service and awaits its sync calls. The server's handler reads the same site
 * object, so what a test puts there decides the next answer. The clock is fixed, which lets the
 * written metadata be compared byte for byte.
 */
#include "client/locations/flag_cache_service.h"
#include "support/task_helpers.h"
#include "tests/client/locations/test_flag_server.h"

#include <QBuffer>
#include <QDirIterator>
#include <QTemporaryDir>
#include <QTest>

#include <nlohmann/json.hpp>

using namespace std::chrono_literals;
using namespace orvel;
using orvel::testing::await;
using orvel::testing::HttpRequest;
using orvel::testing::HttpResponse;
using orvel::testing::TestHttpsServer;

namespace {

// Encodes a small image of one colour; using different colours lets a test tell the cached picture
// from the served one.
QByteArray pngOf(QColor color) {
    QImage image(8, 6, QImage::Format_ARGB32);
    image.fill(color);
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
    return bytes;
}

// A file that cannot be opened reads as empty, just like an empty file, so tests that care about
// the difference ask QFile::exists.
QByteArray readFile(const QString &path) {
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

void writeFile(const QString &path, const QByteArray &bytes) {
    QFile f(path);
    // QVERIFY leaves the function with a bare return, so it needs a void helper; on failure only
    // the helper ends here, and its caller runs on.
    QVERIFY(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    f.write(bytes);
}

// The service's flags: bytes and validators per code; 304 on a matching If-None-Match.
struct FlagSite {
    struct Flag {
        QByteArray png;
        QByteArray etag;
        QByteArray lastModified;
    };
    QMap<QString, Flag> flags;
    // Passed as stallAfter with each 200 answer: 10 sends ten body bytes and then goes quiet, -1
    // sends the whole body.
    qint64 stall = -1;

    HttpResponse answer(const HttpRequest &request) const {
        const QString path = request.url().path();
        // For /flags/de.png the last part is de.png, and without its four-character suffix the
        // code is de.
        const QString code = path.section('/', -1).chopped(4);
        if (!path.startsWith("/flags/") || !path.endsWith(".png") || !flags.contains(code)) {
            // By position: status, headers, body, declared length, generated size, generator,
            // stall. With no declared length the server announces the size of the body, here 7.
            return {404, {}, "missing", {}, -1, {}, -1};
        }
        const Flag &flag = flags[code];
        // An absent header also reads as empty, so without the first test a flag that has no ETag
        // would answer 304 to an unconditional request. The date header is not looked at.
        if (!flag.etag.isEmpty() && request.header("if-none-match") == flag.etag) {
            return {304, {{"ETag", flag.etag}}, {}, {}, -1, {}, -1};
        }
        HttpResponse r{200, {{"Content-Type", "image/png"}}, flag.png, {}, -1, {}, stall};
        if (!flag.etag.isEmpty()) {
            r.headers.append({"ETag", flag.etag});
        }
        if (!flag.lastModified.isEmpty()) {
            r.headers.append({"Last-Modified", flag.lastModified});
        }
        return r;
    }
};

// Turns a Completion into a task that await() can run. The parameter is taken by value because the
// coroutine frame then keeps it while the coroutine is suspended.
QCoro::Task<std::optional<QString>> waitFor(orvel::Completion<std::optional<QString>> c) {
    co_return co_await c;
}
QCoro::Task<> waitForAll(orvel::Completion<> c) {
    co_await c;
}

} // namespace

// Qt Test calls init() and cleanup() around each test function and each data row, so folder,
// server and requests start anew every time. Services are local to a test and are therefore gone
// before cleanup() closes the server.
class TestFlagCacheService : public QObject {
    Q_OBJECT

    std::unique_ptr<QTemporaryDir> m_data;
    std::unique_ptr<TestHttpsServer> m_server;
    FlagSite m_site;
    // Nothing here moves this clock, so updated_at is predictable: 2026-03-04T05:06:07.089Z.
    ManualClock m_clock{QDateTime(QDate(2026, 3, 4), QTime(5, 6, 7, 89), Qt::UTC)};

    // Needs init() to have run, as it reads the server's port and the folder's path. The failure
    // tests pass a short timeout so that a stalled answer ends soon.
    std::unique_ptr<FlagCacheService> makeService(std::chrono::milliseconds timeout = 6000ms) {
        FlagCacheService::Options options;
        options.flagBase = m_server->origin() + "/flags";
        const QString root = m_data->path();
        options.dataFolder = [root] { return QDir(root); };
        options.timings.requestTimeout = timeout;
        // The server's certificate is signed by the test CA, which the system does not know, so
        // the client has to be given it.
        options.sslConfiguration =
            orvel::testing::TestCertificates::instance().clientConfiguration();
        options.clock = &m_clock;
        return std::make_unique<FlagCacheService>(options);
    }
    QString cachePath(const QString &name) const {
        return QDir(m_data->path()).filePath("flags_cache/" + name);
    }
    // Puts a file in the cache folder before the service looks there. The folder is made first,
    // because opening a file for writing does not create it.
    void seed(const QString &name, const QByteArray &bytes) {
        QDir(m_data->path()).mkpath("flags_cache");
        writeFile(cachePath(name), bytes);
    }

private slots:
    void init() {
        m_data = std::make_unique<QTemporaryDir>();
        m_server = std::make_unique<TestHttpsServer>();
        // Drops all flags and sets stall back to -1, so a stall set by one data row does not reach
        // the next.
        m_site = {};
        // The site is read when a request arrives, so a test may fill it after this point.
        m_server->setHandler([this](const HttpRequest &r) { return m_site.answer(r); });
    }
    void cleanup() {
        m_server.reset();
        m_data.reset();
    }

    void normalizesCodes_data() {
        QTest::addColumn<QString>("code");
        QTest::addColumn<QString>("expected"); // empty: refused
        QTest::newRow("upper case with blanks") << " DE \t"
                                                << "de";
        QTest::newRow("sub-region") << "gb-eng"
                                    << "gb-eng";
        QTest::newRow("underscore and digits") << "x_1"
                                               << "x_1";
        QTest::newRow("empty") << "  "
                               << "";
        QTest::newRow("parent") << "../x"
                                << "";
        QTest::newRow("nested parent") << "de/../../y"
                                       << "";
        QTest::newRow("encoded parent") << "%2e%2e"
                                        << "";
        QTest::newRow("dots") << ".."
                              << "";
        QTest::newRow("backslash") << "de\\..\\x"
                                   << "";
        QTest::newRow("query") << "de?x=1"
                               << "";
        // This row and the next stand on both sides of the limit: 17 characters are refused, 16
        // pass.
        QTest::newRow("too long") << QString(17, 'a') << "";
        QTest::newRow("longest") << QString(16, 'a') << QString(16, 'a');
    }
    void normalizesCodes() {
        QFETCH(QString, code);
        QFETCH(QString, expected);
        const auto service = makeService();
        QCOMPARE(FlagCacheService::normalizeCode(code).value_or(QString()), expected);
        // The raw code goes in, so flagUrl() has to normalize it itself: " DE \t" must still end
        // in /flags/de.png. A refused code gives an empty URL.
        const QUrl url = service->flagUrl(code);
        if (expected.isEmpty()) {
            QVERIFY(url.isEmpty());
        } else {
            QCOMPARE(url.toString(), m_server->origin() + "/flags/" + expected + ".png");
        }
    }

    void downloadsThenRevalidatesWithEtag() {
        const QByteArray png = pngOf(Qt::blue);
        // The inner quotes belong to the ETag and must survive storing in JSON and sending back.
        m_site.flags["de"] = {png, "\"v1\"", "Tue, 03 Mar 2026 10:00:00 GMT"};
        const auto service = makeService();
        QVERIFY(!service->getLocalFile("de")); // cache folder not known yet

        int updates = 0;
        // Blanks and capitals are left in on purpose: the request and the file name must both use
        // the normalized de.
        const auto file = await(service->syncFlag("  DE ", [&updates] { ++updates; }));
        QCOMPARE(file.value_or(QString()), cachePath("de.png"));
        QCOMPARE(updates, 1);
        QCOMPARE(m_server->requests().size(), 1);
        QCOMPARE(m_server->requests()[0].target, QByteArray("/flags/de.png"));
        QVERIFY(m_server->requests()[0].header("if-none-match").isEmpty());
        QCOMPARE(readFile(cachePath("de.png")), png);
        const QByteArray metaText = readFile(cachePath("de.meta"));
        // The comparison is of text, not of parsed JSON, so the order of the keys and the spacing
        // count too.
        QCOMPARE(metaText, QByteArray("{\"etag\":\"\\\"v1\\\"\",\"last_modified\":\"Tue, 03 Mar "
                                      "2026 10:00:00 GMT\",\"updated_at\":\"2026-03-04T05:06:"
                                      "07.089Z\"}"));
        QVERIFY(!QFile::exists(cachePath("de.png.tmp")));
        QCOMPARE(service->getLocalFile("De").value_or(QString()), cachePath("de.png"));

        // The second look is conditional; the 304 changes nothing on disk.
        const auto again = await(service->syncFlag("de", [&updates] { ++updates; }));
        QCOMPARE(again.value_or(QString()), cachePath("de.png"));
        QCOMPARE(updates, 1);
        QCOMPARE(m_server->requests().size(), 2);
        QCOMPARE(m_server->requests()[1].header("if-none-match"), QByteArray("\"v1\""));
        // Both stored validators are sent, although the site here decides by the ETag alone.
        QCOMPARE(m_server->requests()[1].header("if-modified-since"),
                 QByteArray("Tue, 03 Mar 2026 10:00:00 GMT"));
        QCOMPARE(readFile(cachePath("de.png")), png);
        QCOMPARE(readFile(cachePath("de.meta")), metaText);
        QVERIFY(service->runningCodes().isEmpty());
    }

    // A cached PNG whose meta file is missing or unreadable gets an unconditional request.
    void missingOrCorruptMetaMeansUnconditional_data() {
        QTest::addColumn<QByteArray>("meta"); // empty: no meta file
        QTest::newRow("missing") << QByteArray();
        QTest::newRow("not json") << QByteArray("{etag: nope");
        // The array holds the very ETag that the server uses, but only an object counts as
        // metadata.
        QTest::newRow("not an object") << QByteArray("[\"\\\"old\\\"\"]");
        QTest::newRow("wrong type") << QByteArray("{\"etag\":5,\"last_modified\":null}");
        // This is valid JSON with a usable ETag, so its length of over 20000 bytes is the only
        // reason to ignore it.
        QTest::newRow("longer than any meta file")
            << "{\"etag\":\"\\\"old\\\"\",\"pad\":\"" + QByteArray(20000, 'x') + "\"}";
    }
    void missingOrCorruptMetaMeansUnconditional() {
        QFETCH(QByteArray, meta);
        seed("fr.png", pngOf(Qt::red));
        if (!meta.isEmpty()) {
            seed("fr.meta", meta);
        }
        const QByteArray fresh = pngOf(Qt::green);
        // The ETag equals the one inside some of the bad meta files. Had the service sent it, the
        // answer would be 304 and the old red picture would stay.
        m_site.flags["fr"] = {fresh, "\"old\"", {}};
        const auto service = makeService();
        bool updated = false;
        const auto file = await(service->syncFlag("fr", [&updated] { updated = true; }));
        QCOMPARE(file.value_or(QString()), cachePath("fr.png"));
        QVERIFY(updated);
        QCOMPARE(m_server->requests().size(), 1);
        // This looks for the key itself, since header() would return the same empty value for an
        // absent header and for an empty one.
        QVERIFY(!m_server->requests()[0].headers.contains("if-none-match"));
        QVERIFY(!m_server->requests()[0].headers.contains("if-modified-since"));
        QCOMPARE(readFile(cachePath("fr.png")), fresh);
        const auto written =
            nlohmann::ordered_json::parse(readFile(cachePath("fr.meta")).toStdString());
        QCOMPARE(QString::fromStdString(written["etag"].get<std::string>()), QString("\"old\""));
        // The site sent no Last-Modified. The key must still be there with null, because
        // operator[] on a const object may not be given a missing key.
        QVERIFY(written["last_modified"].is_null());
    }

    // Failures keep what the cache holds and write nothing.
    void failuresKeepTheCachedFile_data() {
        QTest::addColumn<bool>("cached");
        QTest::addColumn<QString>("kind");
        QTest::newRow("404 with cache") << true << "404";
        QTest::newRow("404 without cache") << false << "404";
        QTest::newRow("empty 200 with cache") << true << "empty";
        QTest::newRow("stalled with cache") << true << "stall";
        QTest::newRow("stalled without cache") << false << "stall";
        QTest::newRow("larger than a flag with cache") << true << "huge";
        QTest::newRow("larger than a flag without cache") << false << "huge";
    }
    void failuresKeepTheCachedFile() {
        QFETCH(bool, cached);
        QFETCH(QString, kind);
        const QByteArray old = pngOf(Qt::yellow);
        if (cached) {
            seed("it.png", old);
            seed("it.meta", "{\"etag\":null,\"last_modified\":null,\"updated_at\":\"x\"}");
        }
        // The kind "404" has no branch: with no entry for the code, the site answers 404 by
        // itself.
        if (kind == "empty") {
            m_site.flags["it"] = {QByteArray(), {}, {}};
        } else if (kind == "huge") {
            // That is 1048577 bytes, one more than a mebibyte.
            m_site.flags["it"] = {QByteArray((1 << 20) + 1, 'x'), {}, {}};
        } else if (kind == "stall") {
            m_site.flags["it"] = {pngOf(Qt::black), {}, {}};
            // The full length is still announced, so after ten bytes the client waits for more
            // until its timeout ends the request.
            m_site.stall = 10;
        }
        const auto service = makeService(300ms);
        QElapsedTimer timer;
        timer.start();
        bool updated = false;
        const auto file = await(service->syncFlag("it", [&updated] { updated = true; }));
        // Three seconds leave plenty of slack over the 300 ms timeout but stay below the default
        // of 6000 ms, so the test fails if the option is ignored.
        QVERIFY(timer.elapsed() < 3000);
        QVERIFY(!updated);
        if (cached) {
            // A failed sync still returns the path of the cached file; only without a cached file
            // is there no value.
            QCOMPARE(file.value_or(QString()), cachePath("it.png"));
            QCOMPARE(readFile(cachePath("it.png")), old);
        } else {
            QVERIFY(!file);
            QVERIFY(!QFile::exists(cachePath("it.png")));
        }
        QVERIFY(!QFile::exists(cachePath("it.png.tmp")));
        QVERIFY(service->runningCodes().isEmpty());
    }

    void refusesCodesThatLeaveTheFolder_data() {
        QTest::addColumn<QString>("code");
        QTest::newRow("parent") << "../x";
        QTest::newRow("nested parent") << "de/../../y";
        QTest::newRow("encoded parent") << "%2e%2e";
        QTest::newRow("absolute") << "/tmp/x";
    }
    void refusesCodesThatLeaveTheFolder() {
        QFETCH(QString, code);
        // Whatever the code resolves to on the server, it would be stored if it were asked for.
        m_server->setHandler([](const HttpRequest &) {
            return HttpResponse{200, {{"ETag", "\"x\""}}, pngOf(Qt::red), {}, -1, {}, -1};
        });
        const auto service = makeService();
        QVERIFY(!await(service->syncFlag(code)));
        // A refused code in the list must not keep the good one beside it from being fetched.
        await(service->syncFlags({code, "ok"}));
        QVERIFY(!service->getLocalFile(code));
        QCOMPARE(m_server->requests().size(), 1); // only "ok"
        QCOMPARE(m_server->requests()[0].target, QByteArray("/flags/ok.png"));
        QStringList files;
        // Hidden files and subfolders are included, so a stray file anywhere in the temporary
        // folder breaks the exact list below.
        QDirIterator it(m_data->path(), QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
        while (it.hasNext()) {
            files << QDir(m_data->path()).relativeFilePath(it.next());
        }
        files.sort();
        QCOMPARE(files, QStringList({"flags_cache/ok.meta", "flags_cache/ok.png"}));
    }

    void mergesRevalidationsOfOneCodeAndRunsCodesInParallel() {
        m_site.flags["de"] = {pngOf(Qt::red), "\"d\"", {}};
        m_site.flags["fr"] = {pngOf(Qt::blue), "\"f\"", {}};
        m_site.flags["it"] = {pngOf(Qt::green), "\"i\"", {}};
        // Seeded without metadata, so the first sync is unconditional, and the grey picture marks
        // the state before the download.
        seed("de.png", pngOf(Qt::gray));
        const auto service = makeService();
        await(service->syncFlag("zz")); // resolves the folder (404)
        m_server->clearRequests();

        orvel::Completion<std::optional<QString>> first;
        // Starts the sync without waiting for it. The code must count as running at once, before
        // the event loop has turned.
        orvel::detail::pipeInto(service->syncFlag("de"), first);
        QVERIFY(service->runningCodes().contains("de"));
        // The later caller gets the cache as it is now, without a second request.
        const auto second = await(service->syncFlag("DE"));
        QCOMPARE(second.value_or(QString()), cachePath("de.png"));
        QCOMPARE(readFile(cachePath("de.png")), pngOf(Qt::gray));
        // The first sync went on by itself and replaces grey with red; the two calls together made
        // one request.
        QCOMPARE(await(waitFor(first)).value_or(QString()), cachePath("de.png"));
        QCOMPARE(readFile(cachePath("de.png")), pngOf(Qt::red));
        QCOMPARE(m_server->requests().size(), 1);

        // All codes are in flight at once.
        orvel::Completion<> all;
        orvel::detail::pipeInto(service->syncFlags({"de", "fr", "it"}), all);
        // Checked before anything is awaited, so codes that were run one after another would fail
        // here.
        QCOMPARE(service->runningCodes(), QSet<QString>({"de", "fr", "it"}));
        await(waitForAll(all));
        QVERIFY(service->runningCodes().isEmpty());
        QCOMPARE(readFile(cachePath("fr.png")), pngOf(Qt::blue));
        QCOMPARE(readFile(cachePath("it.png")), pngOf(Qt::green));
    }
};

// The Q_OBJECT class is defined in a .cpp file, so the moc output has to be included after it.
QTEST_MAIN(TestFlagCacheService)
#include "test_flag_cache_service.moc"
