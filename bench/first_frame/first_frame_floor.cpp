// The floor of the first-frame benchmark's idle memory: the plain window, plus one HTTPS request
// and one protected-store read, as any program that signs in over TLS and keeps a secret in the
// Secret Service must do. Run as first_frame_floor URL CA-FILE by bin/first_frame.

#include "bench/first_frame/first_frame_probe.h"

#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QSslConfiguration>
#include <qt6keychain/keychain.h>

#include <memory>

int main(int argc, char **argv) {
    if (argc < 3) {
        return 2;
    }
    QApplication app(argc, argv);
    QApplication::setQuitOnLastWindowClosed(false);
    const QString url = QString::fromLocal8Bit(argv[1]);
    const QString ca = QString::fromLocal8Bit(argv[2]);
    std::unique_ptr<QNetworkAccessManager> network;
    QWidget window;
    window.setFixedSize(380, 660);
    // Both start after the first frame, as the client starts its own.
    FirstFrame watch(&window, [&network, url, ca] {
        network = std::make_unique<QNetworkAccessManager>();
        QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
        tls.addCaCertificates(ca);
        QNetworkRequest request{QUrl(url)};
        request.setSslConfiguration(tls);
        QNetworkReply *reply = network->get(request);
        QObject::connect(reply, &QNetworkReply::finished, reply, [reply] {
            std::printf("https %s %lld\n",
                        reply->error() == QNetworkReply::NoError ? "ok" : "failed",
                        static_cast<long long>(reply->readAll().size()));
            std::fflush(stdout);
            reply->deleteLater();
        });
        auto *read = new QKeychain::ReadPasswordJob(QStringLiteral("OrvelVPN-first-frame-floor"));
        read->setKey(QStringLiteral("probe"));
        QObject::connect(read, &QKeychain::Job::finished, [read] {
            std::printf("store read %d\n", static_cast<int>(read->error()));
            std::fflush(stdout);
        });
        read->start();
    });
    window.show();
    return app.exec();
}
