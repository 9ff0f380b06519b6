// The development VPN service as a program, for the demo: prints its address, the CA to trust
// and a demo account, then serves until it is stopped.

#include "tools/dev-service/dev_service.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QStandardPaths>
#include <QTextStream>

#include <cstdio>
#include <exception>

// Exit status 2 means an option was refused, 1 means the service could not start or the CA file
// could not be copied; otherwise the event loop's own result is returned. The option checks run
// before the service is created.
int main(int argc, char **argv) {
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("orvel-dev-service"));
    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral("Development VPN service (HTTPS)"));
    parser.addHelpOption();
    const QCommandLineOption address(QStringLiteral("address"), QStringLiteral("Listen address."),
                                     QStringLiteral("ip"), QStringLiteral("127.0.0.1"));
    const QCommandLineOption port(QStringLiteral("port"), QStringLiteral("Listen port."),
                                  QStringLiteral("port"), QStringLiteral("8443"));
    const QCommandLineOption apiBase(QStringLiteral("api-base"),
                                     QStringLiteral("Path the API is mounted below."),
                                     QStringLiteral("path"), QString());
    const QCommandLineOption stateDir(QStringLiteral("state-dir"),
                                      QStringLiteral("Folder for the generated certificates."),
                                      QStringLiteral("dir"));
    const QCommandLineOption caOut(QStringLiteral("ca-out"),
                                   QStringLiteral("Also write the CA certificate to this file."),
                                   QStringLiteral("file"));
    const QCommandLineOption name(QStringLiteral("name"),
                                  QStringLiteral("Extra host name for the certificate."),
                                  QStringLiteral("host"));
    const QCommandLineOption version(QStringLiteral("client-version"),
                                     QStringLiteral("Version the update manifest offers."),
                                     QStringLiteral("version"), QStringLiteral("1.0.0"));
    const QCommandLineOption control(
        QStringLiteral("control-token-file"),
        QStringLiteral("Allow POST /dev/update with the bearer token held in this file."),
        QStringLiteral("file"));
    const QCommandLineOption manyLocations(
        QStringLiteral("many-locations"),
        QStringLiteral("Serve twelve ordinary locations instead of four."));
    parser.addOptions(
        {address, port, apiBase, stateDir, caOut, name, version, control, manyLocations});
    parser.process(app);

    orvel::dev::DevServiceOptions options;
    options.address = QHostAddress(parser.value(address));
    // Port 0 is passed on as "pick a free port", so the address to connect to must be read from
    // the printed base URL.
    options.port = static_cast<quint16>(parser.value(port).toUInt());
    options.apiBasePath = parser.value(apiBase);
    // An empty folder would give a temporary one shared only within this process. The fixed name
    // under the temp directory lets a later run load the same CA, so a client set up to trust it
    // keeps working.
    options.certificateDir = parser.isSet(stateDir)
                                 ? parser.value(stateDir)
                                 : QDir::temp().filePath(QStringLiteral("orvel-dev-service"));
    // The option may be repeated; values() collects every occurrence, and gives an empty list when
    // there is none.
    options.certificateNames = parser.values(name);
    if (parser.isSet(control)) {
        // Read from a file so the token never shows in the process list.
        QFile tokenFile(parser.value(control));
        if (!tokenFile.open(QIODevice::ReadOnly)) {
            std::fprintf(stderr, "cannot read %s\n", qPrintable(tokenFile.fileName()));
            return 2;
        }
        // Trimming comes before the length test, so the newline an editor leaves at the end does
        // not count: 15 characters plus a newline are refused.
        options.controlToken = QString::fromUtf8(tokenFile.readAll()).trimmed();
        // An empty token would mean "no control paths" to the service, so an empty file stops the
        // program here instead of leaving them unknown without notice.
        if (options.controlToken.size() < 16) {
            std::fprintf(stderr, "the control token must have at least 16 characters\n");
            return 2;
        }
    }
    // The address stays null when the text is not an IP address, so a host name such as
    // "localhost" ends here too.
    if (options.address.isNull()) {
        std::fprintf(stderr, "invalid --address\n");
        return 2;
    }

    orvel::dev::DevService service(options);
    try {
        service.start();
    } catch (const std::exception &e) {
        std::fprintf(stderr, "%s\n", e.what());
        return 1;
    }
    if (parser.isSet(caOut)) {
        const QString target = parser.value(caOut);
        // QFile::copy does not overwrite, so a CA file left by an earlier run has to go first. A
        // missing target makes the removal fail, which does no harm.
        QFile::remove(target);
        if (!QFile::copy(service.caCertificateFile(), target)) {
            std::fprintf(stderr, "cannot write %s\n", qPrintable(target));
            return 1;
        }
    }
    // Requests are answered from the event loop, which has not started yet, so the account and
    // locations are in place before the first answer.
    const auto demo = service.addDemoData(parser.value(version), parser.isSet(manyLocations));

    // The handler below keeps a reference to this stream, so it has to live in main for as long as
    // app.exec() runs.
    QTextStream out(stdout);
    // Scripts that drive a client from outside see from these lines what it has fetched.
    QObject::connect(&service, &orvel::dev::DevService::requestReceived, &service,
                     [&out](const orvel::dev::DevRequest &request) {
                         using orvel::dev::Endpoint;
                         const Endpoint endpoint = request.endpoint;
                         if (endpoint == Endpoint::Login || endpoint == Endpoint::Connect ||
                             endpoint == Endpoint::Update || endpoint == Endpoint::Download) {
                             out << "request " << request.method << " " << request.path << "\n";
                             // Output to a pipe is buffered; without the flush a waiting script
                             // would see the line late.
                             out.flush();
                         }
                     });
    out << "Orvel development service on " << service.baseUrl() << "\n";
    out << "  API base:       " << service.apiBaseUrl() << "\n";
    out << "  CA certificate: "
        << (parser.isSet(caOut) ? parser.value(caOut) : service.caCertificateFile()) << "\n";
    out << "  Demo account:   " << demo.email << "  password: " << demo.password << "\n";
    // app.exec() blocks until the program is stopped, so the address and password must leave the
    // buffer before it.
    out.flush();
    return app.exec();
}
