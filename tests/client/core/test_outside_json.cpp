/*
 * Checks a JSON reader for text from outside against nlohmann's own: it must give the same values,
 * refuse the same kinds of bad text, and cope with very deep and very wide input. The text reaches
 * it as a pair of pointers, and the result keeps the members in order. The first tests compare
 * rows of data, while the last two build large texts and look at the depth reached and the time
 * taken.
 */
#include "client/core/outside_json.h"

#include <QElapsedTimer>
#include <QTest>

#include <string>

using namespace orvel;
using nlohmann::ordered_json;

namespace {

// The second pointer is one past the last byte.
ordered_json parse(const std::string &text) {
    return parseOutsideJson(text.data(), text.data() + text.size());
}

// Two members give {"k0":0,"k1":1}; the comma goes before each member but the first, and zero
// members give {}.
std::string wideObject(int members) {
    std::string text = "{";
    for (int i = 0; i < members; ++i) {
        text += (i ? ",\"k" : "\"k") + std::to_string(i) + "\":" + std::to_string(i);
    }
    return text + "}";
}

} // namespace

class TestOutsideJson : public QObject {
    Q_OBJECT

private slots:
    // The same values as the library's own reading, whatever the order of members.
    void readsWhatTheLibraryReads_data() {
        QTest::addColumn<QString>("text");
        QTest::newRow("scalars")
            << R"({"b":true,"n":null,"i":-3,"u":18446744073709551615,"f":1.5,"s":"t\u00e9"})";
        QTest::newRow("nested") << R"({"a":[1,{"x":[[],{}]},"z"],"o":{"p":{"q":[null]}}})";
        QTest::newRow("top-level array") << R"([{"k":1},[2],"3"])";
        QTest::newRow("top-level text") << R"("only")";
        // The library keeps the last value of a repeated member, so the expected result is
        // {"a":3,"b":2}.
        QTest::newRow("repeated member") << R"({"a":1,"b":2,"a":3})";
    }
    void readsWhatTheLibraryReads() {
        QFETCH(QString, text);
        const std::string utf8 = text.toStdString();
        const ordered_json ours = parse(utf8);
        const nlohmann::json reference = nlohmann::json::parse(utf8);
        // ordered_json keeps the order of the text and json sorts by key. Reading our dump once
        // more into json sorts both sides alike, so just the values are compared.
        QCOMPARE(QString::fromStdString(nlohmann::json::parse(ours.dump()).dump()),
                 QString::fromStdString(reference.dump()));
    }

    void refusesWhatIsNotJson_data() {
        QTest::addColumn<QByteArray>("text");
        QTest::newRow("empty") << QByteArray();
        QTest::newRow("truncated") << QByteArray(R"({"a":[1,)");
        QTest::newRow("number out of range") << QByteArray(R"({"a":1e400})");
        QTest::newRow("trailing text") << QByteArray("{} x");
    }
    void refusesWhatIsNotJson() {
        QFETCH(QByteArray, text);
        QVERIFY_THROWS_EXCEPTION(
            nlohmann::json::exception,
            parseOutsideJson(text.constData(), text.constData() + text.size()));
    }

    // Deep nesting is taken apart without recursion.
    void readsDeepNesting() {
        const int depth = 200000;
        const std::string text =
            "{\"a\":" + std::string(depth, '[') + std::string(depth, ']') + "}";
        const ordered_json json = parse(text);
        const ordered_json *at = &json["a"];
        int levels = 0;
        // Walks down in a loop, so the check needs no deep stack either. The innermost array is
        // empty and ends the walk without being counted, hence depth - 1, or 199999 steps.
        while (at->is_array() && !at->empty()) {
            at = &(*at)[0];
            ++levels;
        }
        QCOMPARE(levels, depth - 1);
    }

    // Eight times the members take about eight times as long, not sixty-four.
    void readsWideObjectsInLinearTime() {
        const auto timeOf = [](int members) {
            const std::string text = wideObject(members);
            QElapsedTimer clock;
            clock.start();
            const ordered_json json = parse(text);
            const qint64 elapsed = clock.nsecsElapsed();
            // A wrong result gives -1, which the check for positive times catches, so a fast but
            // wrong reading cannot pass.
            if (json.size() != static_cast<std::size_t>(members) || json["k7"] != ordered_json(7)) {
                return qint64(-1);
            }
            return elapsed;
        };
        timeOf(10000); // warm up the allocator
        const qint64 small = timeOf(10000);
        const qint64 large = timeOf(80000);
        QVERIFY(small > 0 && large > 0);
        const double ratio = static_cast<double>(large) / static_cast<double>(small);
        // Eight times the members give a ratio near 8 when time grows linearly and near 64 when it
        // grows with the square. 24 lies between them and leaves room for noise.
        QVERIFY2(ratio < 24.0, qPrintable(QString::number(ratio)));
    }
};

QTEST_GUILESS_MAIN(TestOutsideJson)
#include "test_outside_json.moc"
