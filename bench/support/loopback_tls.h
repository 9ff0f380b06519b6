#pragma once

// A loopback HTTPS file server for the benchmarks: `openssl s_server -HTTP` answers GET /<path>
// with the file <path> under its working folder, sent as it is (each file starts with its own
// status line and headers), with a certificate for 127.0.0.1 made for the run.

#include <QDir>
#include <QHostAddress>
#include <QProcess>
#include <QString>
#include <QTcpServer>
#include <QTcpSocket>
#include <QThread>

#include <cstdio>
#include <cstdlib>

namespace orvel::bench {

struct LoopbackCertificate {
    QString cert;
    QString key;
};

// Writes cert.pem and key.pem into `folder`; the program ends if openssl fails.
inline LoopbackCertificate makeLoopbackCertificate(const QDir &folder) {
    LoopbackCertificate made{folder.filePath(QStringLiteral("cert.pem")),
                             folder.filePath(QStringLiteral("key.pem"))};
    QProcess req;
    req.start(QStringLiteral("openssl"),
              {QStringLiteral("req"), QStringLiteral("-x509"), QStringLiteral("-newkey"),
               QStringLiteral("ec"), QStringLiteral("-pkeyopt"),
               QStringLiteral("ec_paramgen_curve:prime256v1"), QStringLiteral("-nodes"),
               QStringLiteral("-keyout"), made.key, QStringLiteral("-out"), made.cert,
               QStringLiteral("-subj"), QStringLiteral("/CN=127.0.0.1"), QStringLiteral("-addext"),
               QStringLiteral("subjectAltName=IP:127.0.0.1"), QStringLiteral("-days"),
               QStringLiteral("2")});
    if (!req.waitForFinished(600000) || req.exitStatus() != QProcess::NormalExit ||
        req.exitCode() != 0) {
        std::fprintf(stderr, "openssl req failed: %s\n", req.readAllStandardError().constData());
        std::exit(1);
    }
    return made;
}

inline quint16 freeLoopbackPort() {
    QTcpServer probe;
    probe.listen(QHostAddress::LocalHost, 0);
    return probe.serverPort();
}

// Starts the server on `port` serving `folder`, and returns once it accepts connections.
inline void startFileServer(QProcess &server, const QString &folder, quint16 port,
                            const LoopbackCertificate &certificate) {
    server.setWorkingDirectory(folder);
    server.start(QStringLiteral("openssl"),
                 {QStringLiteral("s_server"), QStringLiteral("-quiet"), QStringLiteral("-accept"),
                  QStringLiteral("127.0.0.1:%1").arg(port), QStringLiteral("-HTTP"),
                  QStringLiteral("-cert"), certificate.cert, QStringLiteral("-key"),
                  certificate.key});
    for (int i = 0; i < 100; ++i) {
        QTcpSocket socket;
        socket.connectToHost(QHostAddress::LocalHost, port);
        if (socket.waitForConnected(100)) {
            return;
        }
        QThread::msleep(50);
    }
}

} // namespace orvel::bench
