// A client run by the tests as a separate process: the real host with the application
// container inside it, a development service in this process and the stand-in core beside the
// program. It signs in, connects (routing one application, so no probes run through the
// tunnel), prints what is in the runtime folder, and then quits through the tray menu.

#include "client/account/protected_store.h"
#include "client/app/app_container.h"
#include "host/host_application.h"
#include "tools/dev-service/dev_service.h"

#include <QAction>
#include <QApplication>
#include <QDir>

#include <cstdio>

using namespace std::chrono_literals;

namespace {

void say(const QString &line) {
    std::printf("%s\n", qPrintable(line));
    std::fflush(stdout);
}

QCoro::Task<> connectThenQuit(orvel::host::HostApplication *host, orvel::AppContainer *container,
                              orvel::dev::DevAccount account) {
    try {
        co_await container->prefsStoreCompletion();
        co_await container->authReady();
        if (!co_await container->authController().login(account.email, account.password)) {
            throw std::runtime_error("sign-in failed");
        }
        for (int i = 0; i < 500 && container->vpnServers().state().servers.isEmpty(); ++i) {
            co_await orvel::sleepFor(10ms);
        }
        const auto servers = container->vpnServers().state().servers;
        if (servers.isEmpty()) {
            throw std::runtime_error("no servers");
        }
        orvel::SplitTunnelConfig split;
        split.mode = orvel::SplitTunnelMode::selectedApps;
        split.type = orvel::SplitTunnelType::include;
        split.selectedPackages.insert(QStringLiteral("/usr/bin/true"));
        const QString server = servers.first().id;
        QStringList dns;
        dns << QStringLiteral("1.1.1.1");
        co_await container->vlessController().connectServer(server, split, dns);
        const orvel::VlessConnection state = container->vlessController().state();
        if (state.phase != orvel::VlessPhase::connected) {
            throw std::runtime_error(
                ("not connected: " + state.error.value_or(QStringLiteral("?"))).toStdString());
        }
        const QDir runtime(
            orvel::PrefsStore::windowsDirectory().filePath(QStringLiteral("runtime")));
        const QStringList files = runtime.entryList(QDir::Files | QDir::Hidden);
        say(QStringLiteral("connected runtime=") + files.join(QLatin1Char(',')));
    } catch (const std::exception &error) {
        say(QStringLiteral("failed %1").arg(QString::fromUtf8(error.what())));
    }
    host->tray().quitAction()->trigger();
}

} // namespace

int main(int argc, char **argv) {
    QApplication app(argc, argv);
    QApplication::setQuitOnLastWindowClosed(false);
    orvel::dev::DevService service;
    service.start();
    const orvel::dev::DevAccount account = service.addDemoData(QStringLiteral("1.0.0"));

    orvel::host::HostApplication host({}, {[] { return true; }});
    // Declared after the host: it goes first, while the channel it calls still exists.
    std::unique_ptr<orvel::AppContainer> container;
    host.start([&](const orvel::host::AppLaunch &launch) {
        orvel::AppContainer::Overrides overrides;
        overrides.windowChannel = launch.channel;
        overrides.apiBase = service.apiBaseUrl();
        overrides.trustedCaCertificates = {service.caCertificate()};
        overrides.protectedStore = std::make_shared<orvel::MemoryProtectedStore>();
        orvel::AppUpdateService::Options update = orvel::AppUpdateService::defaultOptions();
        update.serviceUrl = service.baseUrl();
        update.sslConfiguration.addCaCertificate(service.caCertificate());
        update.observeLifecycle = false;
        overrides.appUpdate = update;
        container = std::make_unique<orvel::AppContainer>(std::move(overrides));
        container->sweepLeftovers();
        return [&container] { return container->shutdown(); };
    });
    orvel::startDetached(connectThenQuit(&host, container.get(), account), "client probe");
    return app.exec();
}
