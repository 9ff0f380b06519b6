#pragma once

// The interface texts in English and Russian, addressed by the same short keys that services
// and controllers carry as error and status keys. Compiled in; nothing is read at run time.

#include <QLocale>
#include <QString>
#include <QStringList>

namespace orvel {

class DesktopStrings {
public:
    // `languageCode` is used as given; `of` and `forLanguage` canonicalise it first.
    explicit DesktopStrings(QString languageCode) : m_languageCode(std::move(languageCode)) {}

    // Texts for the language of the locale active for a screen.
    static DesktopStrings of(const QLocale &locale);
    // Texts for a language code; a locale name such as "ru_RU" or "ru-RU" reads as its language.
    static DesktopStrings forLanguage(const QString &languageCode);

    // Replaces a deprecated ISO 639 code by its current one ("iw" reads as "he", "in" as "id");
    // every other code is returned unchanged.
    static QString canonicalLanguageCode(const QString &code);

    // The languages the table holds, English first.
    static QStringList supportedLanguages();
    // Every key the table holds for a language (empty for a language it does not hold).
    static QStringList keys(const QString &languageCode);

    const QString &languageCode() const { return m_languageCode; }

    // The text for a key in this language, else in English, else the key itself.
    QString text(const QString &key) const;
    // `text(key)` with every "{n}" replaced by n in plain decimal.
    QString count(const QString &key, qint64 n) const;

private:
    QString m_languageCode;
};

} // namespace orvel
