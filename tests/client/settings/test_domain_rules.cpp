/*
 * Checks how normalizeDomain turns typed text or a link into a bare lower-case host name, and
 * which inputs it refuses. One slot fills a table of inputs and expected results, and Qt Test then
 * runs the other slot once for each row. An empty expected value stands for a refusal, meaning
 * that the function returns no value. The tests need no window system, so they run on a core
 * application without a GUI.
 */
#include "client/settings/domain_rules.h"

#include <QTest>

using namespace orvel;

class TestDomainRules : public QObject {
    Q_OBJECT
private slots:
    // Qt Test pairs this with normalize() by the "_data" suffix. The rows before "empty" are
    // accepted; those from there on are refused, apart from "empty user info" and "empty port".
    void normalize_data() {
        QTest::addColumn<QString>("input");
        QTest::addColumn<QString>("expected"); // empty: refused

        QTest::newRow("bare name") << "example.com"
                                   << "example.com";
        QTest::newRow("trimmed and lowered") << "  Example.COM \t"
                                             << "example.com";
        // The scheme is matched without regard to case, and path, query and fragment are dropped,
        // leaving the host.
        QTest::newRow("link with path and query")
            << "HTTPS://Sub.Example.ORG/some/Path?q=1&x=Y#frag"
            << "sub.example.org";
        QTest::newRow("http link") << "http://news.example.net/"
                                   << "news.example.net";
        QTest::newRow("www kept") << "www.example.com"
                                  << "www.example.com";
        QTest::newRow("default https port") << "https://example.com:443/a"
                                            << "example.com";
        QTest::newRow("default http port") << "http://example.com:80"
                                           << "example.com";
        // Without a scheme, 443 still counts as a default port and is dropped, while 8080 is
        // refused further down.
        QTest::newRow("bare name with default port") << "example.com:443"
                                                     << "example.com";
        QTest::newRow("punycode form") << "xn--e1afmkfd.xn--p1ai"
                                       << "xn--e1afmkfd.xn--p1ai";
        QTest::newRow("digits and hyphens") << "a-1.b2.io"
                                            << "a-1.b2.io";
        // 63 characters is the longest label DNS allows; the row with 64 tests the other side of
        // the limit.
        QTest::newRow("63-character label")
            << QString(63, 'a') + ".com" << QString(63, 'a') + ".com";

        QTest::newRow("empty") << ""
                               << "";
        QTest::newRow("only blanks") << "   "
                                     << "";
        QTest::newRow("blank inside") << "exa mple.com"
                                      << "";
        // The tab is in the path, yet the whole input is refused rather than cut down to its valid
        // host.
        QTest::newRow("tab inside") << "example.com/\tpath"
                                    << "";
        QTest::newRow("other port") << "example.com:8080"
                                    << "";
        // Port 80 is the default for http only, so under https it counts as a foreign port and the
        // link is refused.
        QTest::newRow("other port in link") << "https://example.com:80/"
                                            << "";
        QTest::newRow("single label") << "localhost"
                                      << "";
        // Four groups of digits would pass as labels by their characters alone, so addresses need
        // a refusal of their own.
        QTest::newRow("ipv4") << "192.168.1.10"
                              << "";
        QTest::newRow("ipv4 link") << "http://10.0.0.1/x"
                                   << "";
        QTest::newRow("ipv6 link") << "https://[2001:db8::1]/"
                                   << "";
        QTest::newRow("other scheme") << "ftp://example.com"
                                      << "";
        QTest::newRow("user info") << "https://user@example.com"
                                   << "";
        QTest::newRow("trailing dot") << "example.com."
                                      << "";
        QTest::newRow("underscore") << "my_host.example.com"
                                    << "";
        QTest::newRow("wildcard") << "*.example.com"
                                  << "";
        QTest::newRow("leading hyphen") << "-bad.example.com"
                                        << "";
        QTest::newRow("trailing hyphen") << "bad-.example.com"
                                         << "";
        QTest::newRow("64-character label") << QString(64, 'a') + ".com"
                                            << "";
        QTest::newRow("non-ascii") << "пример.рф"
                                   << "";
        // The host's ASCII form further on in the link does not make the typed host ASCII.
        QTest::newRow("non-ascii host, its xn-- form in the path")
            << "https://пример.рф/xn--e1afmkfd.xn--p1ai"
            << "";
        QTest::newRow("full-width host, its plain form in the path")
            << "https://ｗｗｗ.example.com/www.example.com"
            << "";
        // An "@" with nothing before it is tolerated, unlike "user@" above. The next row treats a
        // colon without a port number the same way.
        QTest::newRow("empty user info") << "https://@example.com/"
                                         << "example.com";
        QTest::newRow("empty port") << "example.com:/x"
                                    << "example.com";
        // Each label keeps within its limit, but the whole name has 4 * 63 + 3 + 4 = 259
        // characters, over the 253 that DNS allows.
        QTest::newRow("too long") << (QString(63, 'a') + "." + QString(63, 'b') + "." +
                                      QString(63, 'c') + "." + QString(63, 'd') + ".com")
                                  << "";
        QTest::newRow("empty label") << "a..com"
                                     << "";
    }

    void normalize() {
        QFETCH(QString, input);
        QFETCH(QString, expected);
        const std::optional<QString> result = normalizeDomain(input);
        if (expected.isEmpty()) {
            // On an unexpected success the message shows what was returned. value_or keeps that
            // expression valid when there is no value, which is the passing case.
            QVERIFY2(!result.has_value(), qPrintable(result.value_or(QString())));
        } else {
            // QVERIFY leaves the function on failure, so the dereference below is not reached
            // without a value.
            QVERIFY(result.has_value());
            QCOMPARE(*result, expected);
        }
    }
};

QTEST_GUILESS_MAIN(TestDomainRules)
#include "test_domain_rules.moc"
