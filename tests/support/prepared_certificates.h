#pragma once

// Where no openssl program can run (the Windows tests under Wine), the test set-up makes one CA
// and server certificate natively and names their folder in ORVEL_CERTIFICATE_DIR: ca.pem,
// server.pem, server.key, and names.txt with the names the server certificate carries.

#include <QDir>
#include <QFile>
#include <QSslCertificate>
#include <QSslKey>
#include <QString>
#include <QStringList>

#include <optional>

namespace orvel::testing {

struct PreparedCertificates {
    QSslCertificate ca;
    QSslCertificate certificate;
    QSslKey key;
    QString caFile;
    QString error; // empty when loaded
};

// Nothing when no prepared folder is named; else the set, or an error naming the first missing
// file or name.
inline std::optional<PreparedCertificates> preparedCertificates(const QStringList &names = {}) {
    const QString folder = qEnvironmentVariable("ORVEL_CERTIFICATE_DIR");
    if (folder.isEmpty()) {
        return std::nullopt;
    }
    const QDir dir(folder);
    const auto read = [&dir](const char *name) {
        QFile file(dir.filePath(QLatin1String(name)));
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    };
    PreparedCertificates result;
    result.caFile = dir.filePath(QStringLiteral("ca.pem"));
    result.ca = QSslCertificate(read("ca.pem"));
    result.certificate = QSslCertificate(read("server.pem"));
    // An RSA key: a Windows server socket (schannel) cannot serve an EC key given as PEM.
    result.key = QSslKey(read("server.key"), QSsl::Rsa);
    if (result.ca.isNull() || result.certificate.isNull() || result.key.isNull()) {
        result.error = QStringLiteral("no certificate set in ") + folder;
        return result;
    }
    const QStringList carried =
        QString::fromUtf8(read("names.txt")).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    for (const QString &name : names) {
        if (!carried.contains(name)) {
            result.error = QStringLiteral("the prepared certificate does not name ") + name;
            return result;
        }
    }
    return result;
}

} // namespace orvel::testing
