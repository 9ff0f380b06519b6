#pragma once

// A throw-away CA and a server certificate for the development service, made at start with the
// openssl program (EC P-256), or taken from the set that ORVEL_CERTIFICATE_DIR names where no
// such program runs. Nothing here is ever committed: every run makes its own.

#include <QSslCertificate>
#include <QSslKey>
#include <QString>
#include <QStringList>

namespace orvel::dev {

struct DevCertificates {
    QString caFile;
    QSslCertificate ca;
    QSslCertificate certificate;
    QSslKey key;

    // Makes the files in `folder` (created if missing) for localhost, 127.0.0.1, ::1 and the
    // extra host names. Throws std::runtime_error when openssl fails.
    static DevCertificates generate(const QString &folder, const QStringList &extraNames = {});
    // One set per process for the given names, in a temporary folder.
    static const DevCertificates &shared(const QStringList &extraNames = {});
};

} // namespace orvel::dev
