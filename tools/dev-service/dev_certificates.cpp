/*
 * Produces the certificate files of the development service in a folder and reads them back as Qt
 * objects. generate() either copies a prepared set or runs openssl step by step, and both ways end
 * in load(), so they yield the same result. shared() puts a per-process cache on top and keeps its
 * temporary folders alive. Failures at any stage surface as std::runtime_error.
 */
#include "tools/dev-service/dev_certificates.h"

#include <QDir>
#include <QFile>
#include <QMap>
#include <QProcess>
#include <QTemporaryDir>

#include <memory>
#include <stdexcept>

namespace orvel::dev {

namespace {

// Runs one openssl command to its end with `folder` as working directory, which is why callers
// pass bare file names. Error output is merged into standard output so that the exception can
// quote it.
void runOpenssl(const QString &folder, const QStringList &arguments) {
    QProcess process;
    process.setWorkingDirectory(folder);
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.start(QStringLiteral("openssl"), arguments);
    if (!process.waitForStarted(10000)) {
        throw std::runtime_error("cannot start openssl (is it installed?)");
    }
    // A timeout of 30 seconds, a crash and a non-zero exit code all count as failure. The exit
    // status and code mean something only after the process has finished, so the wait comes first.
    if (!process.waitForFinished(30000) || process.exitStatus() != QProcess::NormalExit ||
        process.exitCode() != 0) {
        throw std::runtime_error("openssl failed: " + process.readAll().toStdString());
    }
}

// Returns the first certificate of the PEM file. fromPath() gives an empty list for a missing or
// unreadable file, which is turned into an exception here.
QSslCertificate loadCertificate(const QString &path) {
    const auto list = QSslCertificate::fromPath(path, QSsl::Pem);
    if (list.isEmpty()) {
        throw std::runtime_error("cannot read certificate " + path.toStdString());
    }
    return list.first();
}

// Expects ca.pem, server.pem and server.key to be in `folder` already. It does not check that the
// key belongs to the certificate.
DevCertificates load(const QString &folder) {
    const QDir dir(folder);

    DevCertificates result;
    result.caFile = dir.filePath(QStringLiteral("ca.pem"));
    result.ca = loadCertificate(result.caFile);
    result.certificate = loadCertificate(dir.filePath(QStringLiteral("server.pem")));
    QFile keyFile(dir.filePath(QStringLiteral("server.key")));
    if (!keyFile.open(QIODevice::ReadOnly)) {
        throw std::runtime_error("cannot read server.key");
    }
    // EC keys as made here; a prepared set may carry an RSA key (schannel serves only those).
    const QByteArray keyBytes = keyFile.readAll();
    result.key = QSslKey(keyBytes, QSsl::Ec, QSsl::Pem);
    if (result.key.isNull()) {
        result.key = QSslKey(keyBytes, QSsl::Rsa, QSsl::Pem);
    }
    if (result.key.isNull()) {
        throw std::runtime_error("cannot parse server.key");
    }
    return result;
}

// A set made beforehand, where no openssl program can run (the Windows build under Wine): the
// folder that ORVEL_CERTIFICATE_DIR names holds ca.pem, server.pem, server.key and names.txt
// (one name the server certificate carries per line). Copied into `folder`, so the CA file is
// where callers expect it.
void usePrepared(const QString &prepared, const QString &folder, const QStringList &extraNames) {
    const QDir from(prepared);
    QFile namesFile(from.filePath(QStringLiteral("names.txt")));
    // An unreadable names.txt counts as an empty list: the set then passes only if no extra names
    // are asked for.
    const QStringList names =
        namesFile.open(QIODevice::ReadOnly)
            ? QString::fromUtf8(namesFile.readAll()).split(QLatin1Char('\n'), Qt::SkipEmptyParts)
            : QStringList();
    // Checked before anything is copied, so a set that lacks a name leaves the folder as it was.
    for (const auto &name : extraNames) {
        if (!names.contains(name)) {
            throw std::runtime_error("the prepared certificate does not name " +
                                     name.toStdString());
        }
    }
    const QDir dir(folder);
    for (const char *name : {"ca.pem", "server.pem", "server.key"}) {
        const QString target = dir.filePath(QLatin1String(name));
        // QFile::copy() refuses to overwrite, so a file from an earlier run has to go first.
        QFile::remove(target);
        if (!QFile::copy(from.filePath(QLatin1String(name)), target)) {
            throw std::runtime_error(std::string("cannot copy the prepared ") + name);
        }
    }
    // The copy takes over the permissions of its source, so the key is limited to its owner
    // afterwards.
    QFile::setPermissions(dir.filePath(QStringLiteral("server.key")),
                          QFileDevice::ReadOwner | QFileDevice::WriteOwner);
}

} // namespace

DevCertificates DevCertificates::generate(const QString &folder, const QStringList &extraNames) {
    if (!QDir().mkpath(folder)) {
        throw std::runtime_error("cannot create " + folder.toStdString());
    }
    const QString prepared = qEnvironmentVariable("ORVEL_CERTIFICATE_DIR");
    if (!prepared.isEmpty()) {
        usePrepared(prepared, folder, extraNames);
        return load(folder);
    }
    QStringList alternatives{QStringLiteral("DNS:localhost"), QStringLiteral("IP:127.0.0.1"),
                             QStringLiteral("IP:::1")};
    for (const auto &name : extraNames) {
        alternatives.append(QStringLiteral("DNS:") + name);
    }
    {
        // The enclosing block closes the file, and so flushes it, before openssl reads it for the
        // signing step.
        QFile ext(QDir(folder).filePath(QStringLiteral("server.ext")));
        if (!ext.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
            throw std::runtime_error("cannot write server.ext");
        }
        ext.write("basicConstraints=CA:FALSE\n"
                  "keyUsage=critical,digitalSignature,keyAgreement\n"
                  "extendedKeyUsage=serverAuth\n"
                  "subjectAltName=" +
                  alternatives.join(QLatin1Char(',')).toLatin1() + "\n");
    }
    // The order matters from here on: the CA key signs the CA certificate, the server key makes
    // the request, and the CA then signs that request with the names from server.ext.
    runOpenssl(folder, {"ecparam", "-name", "prime256v1", "-genkey", "-noout", "-out", "ca.key"});
    runOpenssl(folder,
               {"req", "-x509", "-new", "-key", "ca.key", "-sha256", "-days", "3650", "-subj",
                "/CN=Orvel Development CA", "-addext", "basicConstraints=critical,CA:TRUE",
                "-addext", "keyUsage=critical,keyCertSign,cRLSign", "-out", "ca.pem"});
    runOpenssl(folder,
               {"ecparam", "-name", "prime256v1", "-genkey", "-noout", "-out", "server.key"});
    runOpenssl(folder, {"req", "-new", "-key", "server.key", "-subj", "/CN=localhost", "-out",
                        "server.csr"});
    runOpenssl(folder, {"x509", "-req", "-in", "server.csr", "-CA", "ca.pem", "-CAkey", "ca.key",
                        "-CAcreateserial", "-days", "825", "-sha256", "-extfile", "server.ext",
                        "-out", "server.pem"});
    const QDir dir(folder);
    for (const char *secret : {"ca.key", "server.key"}) {
        QFile::setPermissions(dir.filePath(QLatin1String(secret)),
                              QFileDevice::ReadOwner | QFileDevice::WriteOwner);
    }
    // The CA key is only needed to sign the one server certificate.
    QFile::remove(dir.filePath(QStringLiteral("ca.key")));
    return load(folder);
}

// Names are joined in the order given, so {a, b} and {b, a} get separate sets.
const DevCertificates &DevCertificates::shared(const QStringList &extraNames) {
    struct Entry {
        std::unique_ptr<QTemporaryDir> folder;
        DevCertificates certificates;
    };
    // Entries are never removed, so the returned references stay valid and the temporary folders
    // last as long as the cache.
    static QMap<QString, std::shared_ptr<Entry>> cache;
    const QString key = extraNames.join(QLatin1Char(','));
    if (auto it = cache.find(key); it != cache.end()) {
        return (*it)->certificates;
    }
    auto entry = std::make_shared<Entry>();
    entry->folder = std::make_unique<QTemporaryDir>();
    if (!entry->folder->isValid()) {
        throw std::runtime_error("cannot create a temporary folder");
    }
    // If this throws, nothing has been cached yet and the next call starts afresh.
    entry->certificates = generate(entry->folder->path(), extraNames);
    cache.insert(key, entry);
    return entry->certificates;
}

} // namespace orvel::dev
