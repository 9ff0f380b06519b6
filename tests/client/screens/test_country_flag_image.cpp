/*
 * Drives CountryFlagImage through a real FlagCacheService against a local HTTPS server and checks
 * what ends up on screen. The server handler reads m_png and m_etag at the moment of a request, so
 * a test changes the remote flag by assigning those two fields. Results are read from the widget's
 * state (shown, fileInUse, reloadStamp) and from pixels of a grab. The service lives as a local
 * declared before the widget that holds a raw pointer to it, so the widget is destroyed first.
 */
#include "client/locations/flag_cache_service.h"
#include "client/screens/country_flag_image.h"
#include "support/task_helpers.h"
#include "tests/client/locations/test_flag_server.h"

#include <QBuffer>
#include <QTemporaryDir>
#include <QTest>

using namespace std::chrono_literals;
using namespace orvel;
using orvel::testing::await;
using orvel::testing::HttpRequest;
using orvel::testing::HttpResponse;
using orvel::testing::TestHttpsServer;

namespace {

// One solid colour fills the image, so a sampled pixel identifies the flag however the widget
// scales or crops this 2:1 picture into its 3:2 box.
QByteArray pngOf(QColor color) {
    QImage image(40, 20, QImage::Format_ARGB32);
    image.fill(color);
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
    return bytes;
}

// Compares channel by channel and ignores alpha. With the default tolerance (3, 2, 250) matches
// pure blue, with differences 3, 2 and 5, while a difference of 9 in a single channel fails.
bool near(QRgb a, QRgb b, int tolerance = 8) {
    return std::abs(qRed(a) - qRed(b)) <= tolerance &&
           std::abs(qGreen(a) - qGreen(b)) <= tolerance &&
           std::abs(qBlue(a) - qBlue(b)) <= tolerance;
}

// grab() paints the widget on the spot, so a call also serves to force painting. When the variable
// is set the picture is named after the running test function, so a later shot in the same test
// replaces the earlier one.
QImage shot(QWidget &w) {
    const QImage image = w.grab().toImage();
    if (const QString dir = qEnvironmentVariable("ORVEL_SCREENSHOT_DIR"); !dir.isEmpty()) {
        image.save(dir + "/" + QTest::currentTestFunction() + ".png");
    }
    return image;
}

} // namespace

class TestCountryFlagImage : public QObject {
    Q_OBJECT

    std::unique_ptr<QTemporaryDir> m_data;
    std::unique_ptr<TestHttpsServer> m_server;
    // Empty means the server has no flag and answers 404.
    QByteArray m_png;
    // Holds the tag with its quotes, because the handler compares it verbatim with If-None-Match.
    QByteArray m_etag;

    // Needs the server from init(), whose origin becomes the base address.
    std::unique_ptr<FlagCacheService> makeService(const QString &dataFolder) {
        FlagCacheService::Options options;
        options.flagBase = m_server->origin() + "/flags";
        // Captures the path by value, since the service keeps this callback after the parameter is
        // gone.
        options.dataFolder = [dataFolder] { return QDir(dataFolder); };
        options.timings.requestTimeout = 2000ms;
        options.sslConfiguration =
            orvel::testing::TestCertificates::instance().clientConfiguration();
        return std::make_unique<FlagCacheService>(options);
    }
    // Writes the image and its metadata as the service expects to find them. Both files are
    // flushed when they close at the end of this function. A failed QVERIFY here returns from
    // seed() alone; the calling test carries on, already marked as failed.
    void seed(const QString &code, const QByteArray &png, const QByteArray &etag) {
        QDir(m_data->path()).mkpath("flags_cache");
        QFile p(m_data->filePath("flags_cache/" + code + ".png"));
        QVERIFY(p.open(QIODevice::WriteOnly));
        p.write(png);
        QFile m(m_data->filePath("flags_cache/" + code + ".meta"));
        QVERIFY(m.open(QIODevice::WriteOnly));
        // The tag carries quotes of its own, so they are escaped to keep the JSON valid: "v1" is
        // stored as \"v1\".
        m.write("{\"etag\":\"" + QByteArray(etag).replace("\"", "\\\"") +
                "\",\"last_modified\":null,\"updated_at\":\"2026-01-01T00:00:00.000Z\"}");
    }

private slots:
    void init() {
        m_data = std::make_unique<QTemporaryDir>();
        m_server = std::make_unique<TestHttpsServer>();
        // QtTest reuses this object for all test functions, so values from the previous one must
        // be cleared.
        m_png.clear();
        m_etag.clear();
        m_server->setHandler([this](const HttpRequest &r) {
            if (r.url().path() != "/flags/de.png" || m_png.isEmpty()) {
                return HttpResponse{404, {}, "no", {}, -1, {}, -1};
            }
            // A matching tag gets 304 without a body, which leaves the cached file as it is.
            if (r.header("if-none-match") == m_etag) {
                return HttpResponse{304, {}, {}, {}, -1, {}, -1};
            }
            return HttpResponse{200, {{"ETag", m_etag}}, m_png, {}, -1, {}, -1};
        });
    }
    void cleanup() {
        // Runs the event loop while the server still exists, so that events left by the finished
        // test are delivered before it goes.
        QTest::qWait(20);
        m_server.reset();
        m_data.reset();
    }

    void showsTheCachedFileAndFollowsNewImages() {
        seed("de", pngOf(Qt::blue), "\"v1\"");
        m_png = pngOf(Qt::blue);
        m_etag = "\"v1\"";
        auto service = makeService(m_data->path());
        await(service->syncFlag("zz")); // the cache folder is known from now on

        // The leading space and capitals must still resolve to de.png.
        CountryFlagImage flag(" DE", 48, 32, 0, service.get());
        flag.show();
        QCOMPARE(flag.fileInUse().value_or(QString()), m_data->filePath("flags_cache/de.png"));
        QVERIFY(near(shot(flag).pixel(24, 16), qRgb(0, 0, 255)));
        QCOMPARE(flag.shown(), CountryFlagImage::Shown::file);
        // The revalidation has to finish first, or the zero stamp below would prove nothing.
        QVERIFY(QTest::qWaitFor([&] { return service->runningCodes().isEmpty(); }, 3000));
        QCOMPARE(flag.reloadStamp(), qint64(0)); // 304: same image

        // A new image from the element's own revalidation.
        m_png = pngOf(Qt::red);
        m_etag = "\"v2\"";
        // Going to another code and back makes the element ask for de again. The cache holds v1
        // and the server now has v2, so the answer is 200 with the red image.
        flag.setCode("zz");
        flag.setCode("de");
        QVERIFY(QTest::qWaitFor([&] { return flag.reloadStamp() != 0; }, 3000));
        QVERIFY(near(shot(flag).pixel(24, 16), qRgb(255, 0, 0)));

        // And one from anybody else's (the server list's revalidation of every flag).
        m_png = pngOf(Qt::green);
        m_etag = "\"v3\"";
        const qint64 stamp = flag.reloadStamp();
        QTest::qWait(2);
        await(service->syncFlags({"de"}));
        QVERIFY(flag.reloadStamp() != stamp);
        QVERIFY(near(shot(flag).pixel(24, 16), qRgb(0, 255, 0)));
    }

    // A page that goes out of sight (the sheet closing, another page on top) still takes the
    // file its element's revalidation found; it shows the moment it is seen again.
    void takesTheRevalidatedFileWhileHidden() {
        seed("de", pngOf(Qt::red), "\"v1\"");
        m_png = pngOf(Qt::red);
        m_etag = "\"v1\"";
        auto service = makeService(m_data->path());
        QWidget page;
        auto *flag = new CountryFlagImage("de", 48, 32, 0, service.get(), &page);
        page.show();
        QVERIFY(!flag->fileInUse()); // the cache folder is not known before the first sync
        page.hide();
        QVERIFY(QTest::qWaitFor([&] { return service->runningCodes().isEmpty(); }, 3000));
        // Leaves the widget a few event loop turns to take the result after the service has
        // finished.
        QTest::qWait(20);
        QCOMPARE(flag->fileInUse().value_or(QString()), m_data->filePath("flags_cache/de.png"));
        page.show();
        QVERIFY(near(shot(*flag).pixel(24, 16), qRgb(255, 0, 0)));
        QCOMPARE(flag->shown(), CountryFlagImage::Shown::file);
    }

    void showsTheGlobeWhenNothingLoads() {
        auto service = makeService(m_data->path());
        CountryFlagImage flag("de", 60, 40, 6, service.get());
        flag.show();
        // Sampled before the event loop can deliver the server's answer, so the placeholder is
        // still up.
        QVERIFY(near(shot(flag).pixel(30, 5), CountryFlagImage::kPlaceholderColor));
        QCOMPARE(flag.shown(), CountryFlagImage::Shown::placeholder);
        QVERIFY(QTest::qWaitFor([&] { return flag.shown() == CountryFlagImage::Shown::fallback; },
                                3000));
        const QImage image = shot(flag);
        // The globe is 26 high and centred in 40, so it spans rows 7 to 33 and row 3 is plain
        // background.
        QVERIFY(near(image.pixel(30, 3), CountryFlagImage::kFallbackColor));
        // The globe: its equator and meridian cross the centre in light ink.
        QVERIFY(qGray(image.pixel(30, 20)) > 150);
        QVERIFY(qGray(image.pixel(12, 20)) < 80); // left of the globe (65 % of 40 = 26 wide)
        // The corner is clipped to the radius.
        QCOMPARE(qAlpha(image.pixel(0, 0)), 0);
    }

    void refusedCodesShowTheGlobeWithoutAsking() {
        auto service = makeService(m_data->path());
        CountryFlagImage flag("../../etc", 60, 40, 0, service.get());
        flag.show();
        // Called for the painting; the image itself is not needed.
        shot(flag);
        QCOMPARE(flag.shown(), CountryFlagImage::Shown::fallback);
        // Gives a stray request time to arrive before the list is checked.
        QTest::qWait(50);
        QVERIFY(m_server->requests().isEmpty());
    }

    // Without a usable cache the image comes straight from the network.
    void fallsBackToTheNetworkImage() {
        m_png = pngOf(Qt::magenta);
        m_etag = "\"n\"";
        // A file where the data folder should be: the cache cannot be created.
        const QString blocked = m_data->filePath("blocked");
        QFile file(blocked);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.close();
        auto service = makeService(blocked);
        CountryFlagImage flag("de", 48, 32, 0, service.get());
        flag.show();
        QVERIFY(QTest::qWaitFor([&] { return flag.shown() == CountryFlagImage::Shown::network; },
                                3000));
        QVERIFY(near(shot(flag).pixel(24, 16), qRgb(255, 0, 255)));
        QVERIFY(!flag.fileInUse());
    }
};

// Widgets need a full application object, which this macro creates.
QTEST_MAIN(TestCountryFlagImage)
#include "test_country_flag_image.moc"
