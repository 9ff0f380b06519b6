/*
 * Checks the text tables behind DesktopStrings: how a locale or language code selects a table,
 * what a missing language or key yields, and whether English and Russian stay consistent with each
 * other. A code without a table is kept as given but reads English, and an unknown key comes back
 * as its own text. Several tests lean on that second rule, because a missing entry shows up as a
 * text equal to its key. Some checks run over the whole key list, while others pin exact wording,
 * so a deliberate change of such a text has to be made here too.
 */
#include "client/screens/desktop_strings.h"

#include "orvel/build_config.h"

#include <QRegularExpression>
#include <QSet>
#include <QTest>

using namespace orvel;

namespace {

// Returns the brace groups in order of appearance and keeps repeats, so comparing two lists also
// compares order and number. "{n} of {m}" gives "{n}" and "{m}". Empty braces match as well; of
// nested braces just the innermost pair does.
QStringList placeholders(const QString &text) {
    static const QRegularExpression re(QStringLiteral(R"(\{[^{}]*\})"));
    QStringList found;
    for (const QRegularExpressionMatch &m : re.globalMatch(text)) {
        found << m.captured();
    }
    return found;
}

} // namespace

// QtTest pairs a slot with the one of the same name ending in _data: it calls the data slot once
// to build the table, then runs the test once per row.
class TestDesktopStrings : public QObject {
    Q_OBJECT

private slots:
    void languageOfLocale_data();
    void languageOfLocale();
    void canonicalLanguageCode_data();
    void canonicalLanguageCode();
    void lookupFallsBack();
    void countReplacesPlaceholder();
    void tablesAreInStep();
    void errorKeysHaveTexts();
    void buildSettingsFillTexts();
    void routingTypesNameTheirKeys();
    void fixedTexts_data();
    void fixedTexts();
};

// The code column is what languageCode() reports, and the connecting column shows which table is
// really read. The two can differ: German reports "de" but reads English, as there is no German
// table.
void TestDesktopStrings::languageOfLocale_data() {
    QTest::addColumn<QLocale>("locale");
    QTest::addColumn<QString>("code");
    QTest::addColumn<QString>("connecting");

    QTest::newRow("german") << QLocale(QLocale::German, QLocale::Germany) << "de"
                            << "Connecting…";
    QTest::newRow("russian") << QLocale(QLocale::Russian, QLocale::Russia) << "ru"
                             << "Подключение…";
    // The language decides and the territory does not, so Russian in Ukraine gets the same texts
    // as Russian in Russia.
    QTest::newRow("russian in ukraine") << QLocale(QLocale::Russian, QLocale::Ukraine) << "ru"
                                        << "Подключение…";
    QTest::newRow("english") << QLocale(QLocale::English, QLocale::UnitedKingdom) << "en"
                             << "Connecting…";
    // Reported under the current code "he", not the older "iw".
    QTest::newRow("hebrew") << QLocale(QLocale::Hebrew) << "he"
                            << "Connecting…";
    // The C locale has no real language code. Its "C" must still lead to English texts rather than
    // to empty ones or bare keys.
    QTest::newRow("c locale") << QLocale::c() << "C"
                              << "Connecting…";
}

void TestDesktopStrings::languageOfLocale() {
    QFETCH(QLocale, locale);
    QFETCH(QString, code);
    QFETCH(QString, connecting);
    const DesktopStrings strings = DesktopStrings::of(locale);
    QCOMPARE(strings.languageCode(), code);
    QCOMPARE(strings.text(QStringLiteral("connecting")), connecting);
}

// The first five rows are replaced codes that must turn into their current form; the others must
// pass through untouched.
void TestDesktopStrings::canonicalLanguageCode_data() {
    QTest::addColumn<QString>("given");
    QTest::addColumn<QString>("code");

    QTest::newRow("hebrew") << "iw"
                            << "he";
    QTest::newRow("indonesian") << "in"
                                << "id";
    QTest::newRow("yiddish") << "ji"
                             << "yi";
    QTest::newRow("moldavian") << "mo"
                               << "ro";
    // The mapping is not limited to two-letter codes.
    QTest::newRow("three letters") << "drw"
                                   << "prs";
    QTest::newRow("current") << "ru"
                             << "ru";
    QTest::newRow("unknown") << "xx"
                             << "xx";
    // Case is not folded here. Since the table lookup is case-sensitive too, "RU" ends up with
    // English texts, as lookupFallsBack() checks.
    QTest::newRow("case kept") << "RU"
                               << "RU";
    QTest::newRow("empty") << ""
                           << "";
}

// forLanguage() has to apply the same mapping as the bare function, so both are held to one
// expected value.
void TestDesktopStrings::canonicalLanguageCode() {
    QFETCH(QString, given);
    QFETCH(QString, code);
    QCOMPARE(DesktopStrings::canonicalLanguageCode(given), code);
    QCOMPARE(DesktopStrings::forLanguage(given).languageCode(), code);
}

void TestDesktopStrings::lookupFallsBack() {
    const DesktopStrings en(QStringLiteral("en"));
    const DesktopStrings ru(QStringLiteral("ru"));

    // A language outside the table reads English.
    for (const char *code : {"de", "", "RU", "C"}) {
        // Built with the constructor, so the code is looked up exactly as written: "RU" misses the
        // "ru" table just as "de" and the empty code do.
        const DesktopStrings other{QString::fromLatin1(code)};
        QCOMPARE(other.text(QStringLiteral("coreAdmin")), en.text(QStringLiteral("coreAdmin")));
    }
    // forLanguage() cuts off the region, whether it follows an underscore or a hyphen: "ru_RU" and
    // "ru-RU" both reach the "ru" table.
    QCOMPARE(DesktopStrings::forLanguage(QStringLiteral("ru_RU")).languageCode(),
             QStringLiteral("ru"));
    QCOMPARE(DesktopStrings::forLanguage(QStringLiteral("ru-RU")).text(QStringLiteral("back")),
             QStringLiteral("Назад"));
    // Two steps at once: "iw" becomes "he", and "he" has no table, so the text is English.
    QCOMPARE(DesktopStrings::forLanguage(QStringLiteral("iw")).text(QStringLiteral("back")),
             QStringLiteral("Back"));

    // An unknown key, such as an error key of a newer service, is shown as it stands.
    for (const DesktopStrings &strings : {en, ru, DesktopStrings(QStringLiteral("de"))}) {
        QCOMPARE(strings.text(QStringLiteral("deviceQuarantined")),
                 QStringLiteral("deviceQuarantined"));
        QCOMPARE(strings.text(QString()), QString());
        // Keys are case-sensitive. The real key is "back", so "Back" counts as unknown and returns
        // itself, which here happens to look like the English text.
        QCOMPARE(strings.text(QStringLiteral("Back")), QStringLiteral("Back"));
        // A key outside ASCII must survive the lookup unharmed.
        QCOMPARE(strings.text(QStringLiteral("ключ")), QStringLiteral("ключ"));
    }
    // Unlike text(), keys() does not fall back to English: a language without a table gives an
    // empty list.
    QCOMPARE(DesktopStrings::keys(QStringLiteral("de")), QStringList());
    QCOMPARE(DesktopStrings::supportedLanguages(), (QStringList{"en", "ru"}));
}

// count() looks the text up as text() does, with the same fallbacks, and then puts the number in
// place of {n}.
void TestDesktopStrings::countReplacesPlaceholder() {
    const DesktopStrings en(QStringLiteral("en"));
    const DesktopStrings ru(QStringLiteral("ru"));
    QCOMPARE(en.count(QStringLiteral("days"), 3), QStringLiteral("3 days"));
    QCOMPARE(ru.count(QStringLiteral("days"), 3), QStringLiteral("3 дн."));
    // The abbreviation reads right for every number, so Russian needs no plural forms.
    for (int n : {1, 2, 5, 11, 21, 22, 25, 111}) {
        QCOMPARE(ru.count(QStringLiteral("days"), n), QString::number(n) + " дн.");
    }
    // Zero is an ordinary number here and gets no special wording.
    QCOMPARE(en.count(QStringLiteral("selected"), 0), QStringLiteral("Selected: 0"));
    QCOMPARE(ru.count(QStringLiteral("selected"), 12), QStringLiteral("Выбрано: 12"));
    // Plain decimal: no grouping and no locale digits.
    QCOMPARE(en.count(QStringLiteral("days"), 1234567), QStringLiteral("1234567 days"));
    QCOMPARE(en.count(QStringLiteral("days"), -2), QStringLiteral("-2 days"));
    // The language fallback applies before the number is filled in, so "de" produces the English
    // phrase.
    QCOMPARE(DesktopStrings(QStringLiteral("de")).count(QStringLiteral("days"), 7),
             QStringLiteral("7 days"));
    // Texts without the placeholder and unknown keys come back unchanged.
    QCOMPARE(en.count(QStringLiteral("connect"), 5), QStringLiteral("Connect"));
    QCOMPARE(ru.count(QStringLiteral("noSuchKey"), 5), QStringLiteral("noSuchKey"));
}

// Guards edits to the tables: a text added, removed or reworded in one language must have its
// counterpart in the other.
void TestDesktopStrings::tablesAreInStep() {
    const QStringList keys = DesktopStrings::keys(QStringLiteral("en"));
    // The lower bound keeps the loop below from passing on an empty or badly truncated list.
    QVERIFY(keys.size() >= 100);
    // Compares lists, so the keys must also stand in the same order in both tables.
    QCOMPARE(DesktopStrings::keys(QStringLiteral("ru")), keys);

    // Texts that are the same in every language: an example address and domain.
    const QSet<QString> sameInBoth = {QStringLiteral("emailHint"), QStringLiteral("domainHint")};
    // Ё and ё lie outside the ranges А-Я and а-я in Unicode, so they are listed separately.
    static const QRegularExpression cyrillic(QStringLiteral("[А-Яа-яЁё]"));
    const DesktopStrings en(QStringLiteral("en"));
    const DesktopStrings ru(QStringLiteral("ru"));
    for (const QString &key : keys) {
        const QString english = en.text(key);
        const QString russian = ru.text(key);
        // The checks run in a loop and not as data rows, so the message carries the key; without
        // it a failure would not say which text is wrong.
        QVERIFY2(!english.isEmpty() && !russian.isEmpty(), qPrintable(key));
        // An unknown key is returned as its own text, so equality here means the lookup found
        // nothing useful.
        QVERIFY2(english != key, qPrintable(key));
        // A translation that drops, adds or renames a placeholder would lose the number or show
        // raw braces to the user.
        QCOMPARE(placeholders(russian), placeholders(english));
        for (const QString &placeholder : placeholders(english)) {
            // count() fills in {n}; another name would stay visible in the text.
            QCOMPARE(placeholder, QStringLiteral("{n}"));
        }
        // Typographic ellipsis and apostrophe only.
        for (const QString &text : {english, russian}) {
            QVERIFY2(!text.contains(QStringLiteral("...")), qPrintable(key));
            QVERIFY2(!text.contains(QLatin1Char('\'')), qPrintable(key));
        }
        // Catches a Russian text entered in the English table.
        QVERIFY2(!english.contains(cyrillic), qPrintable(key));
        if (sameInBoth.contains(key)) {
            QCOMPARE(russian, english);
        } else {
            // A single Cyrillic letter is enough, so product names and abbreviations in Latin
            // script may appear in a Russian text. What fails is a text left wholly untranslated.
            // A new text that is rightly the same in both languages belongs in sameInBoth.
            QVERIFY2(russian.contains(cyrillic), qPrintable(key + ": " + russian));
        }
    }
    // The loop would still pass if both languages lost their placeholder, so the two texts used
    // with count() are pinned here.
    QCOMPARE(placeholders(en.text(QStringLiteral("days"))), QStringList{"{n}"});
    QCOMPARE(placeholders(en.text(QStringLiteral("selected"))), QStringList{"{n}"});
}

// The list is kept by hand: a newly raised error key has to be added here as well as to the
// tables. Looking at the English keys is enough, because tablesAreInStep() requires the Russian
// ones to be identical.
void TestDesktopStrings::errorKeysHaveTexts() {
    // Every key a service or controller can raise must reach the user as a sentence, not as the
    // bare key.
    const QStringList raised = {"accessUnavailable",
                                "sessionRevoked",
                                "accountBanned",
                                "subscriptionExpired",
                                "serverNotFound",
                                "noActiveServers",
                                "deviceLimit",
                                "tooManyAttempts",
                                "deviceRemovalPending",
                                "invalidCredentials",
                                "emptyFields",
                                "invalidEmail",
                                "invalidKey",
                                "storageError",
                                "loadError",
                                "preferencesError",
                                "supportError",
                                "invalidVless",
                                "splitSelectionEmpty",
                                "coreMissing",
                                "coreConfig",
                                "coreFailed",
                                "coreStartFailed",
                                "coreLaunch",
                                "coreProcessGuard",
                                "coreStartupTimeout",
                                "coreAdapter",
                                "coreTunnelDns",
                                "coreTunnelTraffic",
                                "coreAdapterBusy",
                                "coreAdapterNotReady",
                                "coreDriverBlocked",
                                "corePortBusy",
                                "vpnNetworkUnavailable",
                                "coreAdmin",
                                "invalidDns",
                                "invalidDomain",
                                "processError",
                                "noProcesses"};
    const QStringList en = DesktopStrings::keys(QStringLiteral("en"));
    for (const QString &key : raised) {
        QVERIFY2(en.contains(key), qPrintable(key));
    }
    QCOMPARE(DesktopStrings(QStringLiteral("en")).text(QStringLiteral("coreAdmin")),
             QStringLiteral("Restart Orvel VPN as administrator to create the tunnel."));
    QCOMPARE(DesktopStrings(QStringLiteral("en")).text(QStringLiteral("corePortBusy")),
             QStringLiteral("The VPN engine’s local port is already in use."));
}

// The expected values are built from the same build constants that the texts use, so the test
// holds for a build with a different host or support address.
void TestDesktopStrings::buildSettingsFillTexts() {
    const QString host = QString::fromUtf8(build::kServiceHost);
    QString support = QString::fromUtf8(build::kSupportUrl);
    support = support.mid(support.indexOf(QStringLiteral("://")) + 3);
    QVERIFY(!host.isEmpty());
    QVERIFY(!support.isEmpty() && !support.contains(QStringLiteral("://")));

    const DesktopStrings en(QStringLiteral("en"));
    const DesktopStrings ru(QStringLiteral("ru"));
    QCOMPARE(en.text(QStringLiteral("websiteAccount")), host + " website");
    // For Russian just the presence of the host is checked, which leaves the wording around it
    // free.
    QVERIFY(ru.text(QStringLiteral("websiteAccount")).contains(host));
    QCOMPARE(en.text(QStringLiteral("supportError")),
             "Could not open Telegram. Contact us at " + support + ".");
    QVERIFY(ru.text(QStringLiteral("supportError")).endsWith(support + "."));
}

// A routing type's name doubles as the key of its title, and the name plus "Description" is the
// key of its explanation. Renaming a type therefore means renaming both keys in both tables.
void TestDesktopStrings::routingTypesNameTheirKeys() {
    for (const char *code : {"en", "ru"}) {
        const DesktopStrings strings{QString::fromLatin1(code)};
        for (const QString &type : {QStringLiteral("exclude"), QStringLiteral("include")}) {
            // The key list is checked before the texts are compared: two missing keys would return
            // themselves, differ from each other and pass the last check.
            QVERIFY(DesktopStrings::keys(strings.languageCode()).contains(type));
            QVERIFY(DesktopStrings::keys(strings.languageCode()).contains(type + "Description"));
            QVERIFY(strings.text(type + "Description") != strings.text(type));
        }
    }
    const DesktopStrings en(QStringLiteral("en"));
    QCOMPARE(en.text(QStringLiteral("include")), QStringLiteral("Only selected via VPN"));
    QCOMPARE(
        en.text(QStringLiteral("include") + "Description"),
        QStringLiteral("Only selected apps and sites use VPN. Everything else connects directly."));
}

// Exact wording, compared character for character, including spaces at the end.
void TestDesktopStrings::fixedTexts_data() {
    QTest::addColumn<QString>("language");
    QTest::addColumn<QString>("key");
    QTest::addColumn<QString>("text");

    // The trailing space is part of the text and must not be trimmed. The tagline continues with
    // taglineAccent: in Russian "без " and "лишнего" join to "без лишнего".
    QTest::newRow("tagline en") << "en"
                                << "tagline"
                                << "nothing ";
    QTest::newRow("tagline ru") << "ru"
                                << "tagline"
                                << "без ";
    QTest::newRow("accent ru") << "ru"
                               << "taglineAccent"
                               << "лишнего";
    QTest::newRow("welcome ru") << "ru"
                                << "welcome"
                                << "приватность";
    // The titles of the two routing types, looked up by the type names that
    // routingTypesNameTheirKeys() uses.
    QTest::newRow("exclude ru") << "ru"
                                << "exclude"
                                << "В обход VPN";
    QTest::newRow("include ru") << "ru"
                                << "include"
                                << "Только выбранное через VPN";
    QTest::newRow("split ru") << "ru"
                              << "rulesEnabled"
                              << "Сплит-туннелирование";
    QTest::newRow("logout ru") << "ru"
                               << "logoutTitle"
                               << "Выйти из Orvel VPN?";
    QTest::newRow("loading en") << "en"
                                << "loading"
                                << "Loading…";
    QTest::newRow("domain en") << "en"
                               << "invalidDomain"
                               << "Enter a domain, for example example.com.";
}

void TestDesktopStrings::fixedTexts() {
    QFETCH(QString, language);
    QFETCH(QString, key);
    QFETCH(QString, text);
    QCOMPARE(DesktopStrings(language).text(key), text);
}

// Creates a core application without a GUI, which is enough because these tests handle strings and
// locales and open no window.
QTEST_GUILESS_MAIN(TestDesktopStrings)
#include "test_desktop_strings.moc"
