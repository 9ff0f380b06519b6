#include "client/settings/domain_rules.h"

#include <QHostAddress>
#include <QRegularExpression>
#include <QUrl>

namespace orvel {

namespace {

// The host part of a link exactly as written: after "://", before the path, query or
// fragment, without user info and port.
QStringView typedHost(const QString &link) {
    QStringView authority = QStringView(link).mid(link.indexOf(QStringLiteral("://")) + 3);
    for (qsizetype i = 0; i < authority.size(); ++i) {
        const QChar c = authority.at(i);
        if (c == QLatin1Char('/') || c == QLatin1Char('?') || c == QLatin1Char('#')) {
            authority = authority.left(i);
            break;
        }
    }
    authority = authority.mid(authority.lastIndexOf(QLatin1Char('@')) + 1);
    if (const qsizetype colon = authority.lastIndexOf(QLatin1Char(':')); colon >= 0) {
        authority = authority.left(colon);
    }
    return authority;
}

} // namespace

std::optional<QString> normalizeDomain(const QString &input) {
    QString text = input.trimmed().toLower();
    if (text.isEmpty()) {
        return std::nullopt;
    }
    for (const QChar c : text) {
        if (c.isSpace()) {
            return std::nullopt;
        }
    }
    if (!text.contains(QStringLiteral("://"))) {
        text.prepend(QStringLiteral("https://"));
    }
    const QUrl url(text, QUrl::StrictMode);
    if (!url.isValid()) {
        return std::nullopt;
    }
    const QString scheme = url.scheme();
    int defaultPort = 0;
    if (scheme == QStringLiteral("https")) {
        defaultPort = 443;
    } else if (scheme == QStringLiteral("http")) {
        defaultPort = 80;
    } else {
        return std::nullopt;
    }
    if (!url.userInfo().isEmpty()) {
        return std::nullopt;
    }
    const int port = url.port(-1);
    if (port != -1 && port != defaultPort) {
        return std::nullopt;
    }
    const QString host = url.host(QUrl::FullyEncoded);
    // The parser turns Unicode names into their xn-- form; only a host typed in that form is
    // taken, so a name outside ASCII is refused rather than silently rewritten. The comparison
    // is with the typed authority itself: the same text further on (in the path) proves nothing.
    if (typedHost(text) != host) {
        return std::nullopt;
    }
    if (host.size() > 253 || !host.contains(QLatin1Char('.'))) {
        return std::nullopt;
    }
    if (QHostAddress address; address.setAddress(host)) {
        return std::nullopt;
    }
    static const QRegularExpression label(QStringLiteral("^[a-z0-9](?:[a-z0-9-]{0,61}[a-z0-9])?$"));
    for (const QString &part : host.split(QLatin1Char('.'))) {
        if (!label.match(part).hasMatch()) {
            return std::nullopt;
        }
    }
    return host;
}

} // namespace orvel
