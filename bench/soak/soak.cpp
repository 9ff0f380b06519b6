// Soak: the real application container signs in once, then connects and disconnects CYCLES
// times against the development service and the stand-in core, each in its own process, so
// the figures below are the client's own. After every cycle it samples its resident memory,
// open descriptors, threads, child processes and the files in its data folder, and at the end
// prints the least-squares slope of each per 1000 cycles after the warm-up, and the failed
// connects.
//
//   bin/soak [CYCLES] [WARMUP]

#include "client/app/app_container.h"
#include "client/locations/flag_cache_service.h"
#include "support/task_helpers.h"

#include <QCoreApplication>
#include <QDir>
#include <QDirIterator>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QSslCertificate>
#include <QTemporaryDir>

#include <unistd.h>

#include <cstdio>
#include <map>
#include <vector>

using namespace orvel;
using namespace std::chrono_literals;

namespace {

// Wraps a completion in a task, the form in which main hands it to testing::await. The completion
// is taken by value, so it stays in the coroutine's frame until the wait is over.
QCoro::Task<> awaitDone(Completion<> completion) {
    co_await completion;
}

// One reading, taken after a cycle. Counts are doubles too, so that each figure can go straight
// into the vectors that slope() works on.
struct Sample {
    double rssKiB = 0;
    double fds = 0;
    double threads = 0;
    double children = 0;
    double files = 0;
};

// QDir::System matters for /proc/self/fd: links to sockets and pipes have no ordinary file behind
// them and would drop out of the count without it. A descriptor opened by the listing itself adds
// the same amount each time, which leaves the slope unchanged.
int entriesIn(const QString &path) {
    return static_cast<int>(
        QDir(path).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::System).size());
}

double residentKiB() {
    QFile statm(QStringLiteral("/proc/self/statm"));
    if (!statm.open(QIODevice::ReadOnly)) {
        return 0;
    }
    const QList<QByteArray> fields = statm.readAll().split(' ');
    // The second field of statm is the resident size in pages. With 4096-byte pages, 25000 pages
    // give 25000 * 4 = 100000 KiB. An unreadable or short file gives 0.
    return fields.size() > 1 ? fields[1].toDouble() * (sysconf(_SC_PAGESIZE) / 1024.0) : 0;
}

// Direct children of this process, whatever thread started them.
int childProcesses() {
    int count = 0;
    const QString self = QString::number(QCoreApplication::applicationPid());
    for (const QString &pid : QDir(QStringLiteral("/proc")).entryList(QDir::Dirs)) {
        QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
        // Entries of /proc that are not processes have no such file, and a process may end between
        // the listing and this open; both are passed over.
        if (!stat.open(QIODevice::ReadOnly)) {
            continue;
        }
        const QByteArray text = stat.readAll();
        // The command name is in parentheses and may hold blanks: fields follow the last ')'.
        const QList<QByteArray> fields = text.mid(text.lastIndexOf(')') + 2).split(' ');
        // After the cut, the state comes first and the parent's id second: "12 (a b) S 7 ..."
        // leaves "S", "7". A child that has exited but has not been waited for still has its
        // entry, so it counts as well.
        if (fields.size() > 1 && fields[1] == self.toLatin1()) {
            ++count;
        }
    }
    return count;
}

// Counts files at every depth, hidden ones included, but not the folders themselves. A folder that
// does not exist yet gives 0.
int filesBelow(const QString &folder) {
    int count = 0;
    QDirIterator it(folder, QDir::Files | QDir::Hidden | QDir::System,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        it.next();
        ++count;
    }
    return count;
}

Sample sample(const QString &dataFolder) {
    // The values are matched to the fields of Sample by position alone. All five are doubles, so a
    // swapped pair would still compile and end up under the wrong heading.
    return {residentKiB(), double(entriesIn(QStringLiteral("/proc/self/fd"))),
            double(entriesIn(QStringLiteral("/proc/self/task"))), double(childProcesses()),
            double(filesBelow(dataFolder))};
}

// Least-squares slope of y over the cycle number.
double slope(const std::vector<double> &y, size_t from) {
    // The caller must keep from within y.size(), or this unsigned subtraction wraps round. main
    // limits it to the last index.
    const size_t n = y.size() - from;
    // One point has no slope, and the divisor below would be zero.
    if (n < 2) {
        return 0;
    }
    double sx = 0, sy = 0, sxx = 0, sxy = 0;
    for (size_t i = from; i < y.size(); ++i) {
        const double x = double(i);
        sx += x;
        sy += y[i];
        sxx += x * x;
        sxy += x * y[i];
    }
    // For y = 10, 12, 14 from 0: n = 3, sx = 3, sy = 36, sxx = 5, sxy = 40, so (120 - 108) / (15 -
    // 9) = 2 per cycle. Using the index itself as x, rather than its distance from the start, does
    // not change the slope.
    return (n * sxy - sx * sy) / (n * sxx - sx * sx);
}

// The running service and what it printed about itself. Destroying the QProcess kills a child that
// still runs, so the early returns in main need no clean-up of their own.
struct Service {
    QProcess process;
    QString apiBase;
    QString baseUrl;
    QString caFile;
    QString email;
    QString password;
};

// Starts the service and learns its addresses, certificate file and account from its standard
// output, so the patterns below must follow the wording it prints. Its error output goes straight
// to the terminal and is not searched.
bool startService(Service &service, const QString &stateDir) {
    service.process.setProgram(QStringLiteral(ORVEL_DEV_SERVICE));
    service.process.setArguments(
        {QStringLiteral("--port"), QStringLiteral("0"), QStringLiteral("--state-dir"), stateDir});
    service.process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    service.process.start();
    QByteArray out;
    QElapsedTimer timer;
    timer.start();
    static const QRegularExpression account(
        QStringLiteral(R"(Demo account:\s+(\S+)\s+password:\s+(\S+))"));
    while (timer.elapsed() < 20000 && !out.contains("Demo account")) {
        service.process.waitForReadyRead(200);
        out += service.process.readAllStandardOutput();
    }
    out += service.process.readAllStandardOutput();
    const QString text = QString::fromUtf8(out);
    const auto field = [&](const char *name) {
        // Takes the first run of non-blank characters after "name:". A name that was not printed
        // gives an empty string, which the check at the end relies on.
        const QRegularExpression re(QStringLiteral("%1:\\s+(\\S+)").arg(QLatin1String(name)));
        return re.match(text).captured(1);
    };
    service.baseUrl =
        QRegularExpression(QStringLiteral(R"(service on (\S+))")).match(text).captured(1);
    service.apiBase = field("API base");
    service.caFile = field("CA certificate");
    const auto match = account.match(text);
    service.email = match.captured(1);
    service.password = match.captured(2);
    return !service.apiBase.isEmpty() && !service.email.isEmpty();
}

} // namespace

int main(int argc, char **argv) {
    QCoreApplication app(argc, argv);
    const int cycles = argc > 1 ? std::max(1, atoi(argv[1])) : 1000;
    // By default a fifth of the run, at most 500: 1000 cycles skip 200, 5000 cycles skip 500.
    const int warmup = argc > 2 ? std::max(0, atoi(argv[2])) : std::min(500, cycles / 5);

    QTemporaryDir dir;
    // Only this subfolder is counted as data files. The core script, the service's state and the
    // update folder lie beside it in the temporary folder, so they do not affect that figure.
    const QString dataFolder = dir.filePath(QStringLiteral("OrvelVPN"));
    qputenv("APPDATA", dir.path().toUtf8());
    QFile script(dir.filePath(QStringLiteral("core-script.txt")));
    // Never bring up a device in the machine's own network.
    if (!script.open(QIODevice::WriteOnly) || script.write("tun off\n") < 0) {
        std::fprintf(stderr, "cannot write the core script\n");
        return 1;
    }
    script.close();
    qputenv("ORVEL_FAKE_CORE_SCRIPT", script.fileName().toUtf8());

    Service service;
    if (!startService(service, dir.filePath(QStringLiteral("service")))) {
        std::fprintf(stderr, "the development service did not start\n");
        return 1;
    }
    const QList<QSslCertificate> ca = QSslCertificate::fromPath(service.caFile, QSsl::Pem);
    QSslConfiguration ssl = QSslConfiguration::defaultConfiguration();
    // This configuration serves the flag cache and the update service; the container gets the same
    // certificates as a list through its overrides.
    ssl.addCaCertificates(ca);

    MethodChannel channel(QString::fromUtf8(kWindowChannelName));
    // No window exists in this process, so the calls are answered here: success for the guard and
    // the tray, an empty process list, and "not implemented" for the rest.
    channel.setMethodCallHandler([](const QString &method, const QVariant &) {
        if (method == u"guardVpnProcess" || method == u"updateTrayStatus") {
            return MethodResult::success();
        }
        if (method == u"listProcesses") {
            return MethodResult::success(QVariantList{});
        }
        return MethodResult::notImplemented();
    });
    FlagCacheService::Options flagOptions;
    flagOptions.flagBase = service.baseUrl + QStringLiteral("/flags");
    // The flag cache gets the counted folder, so whatever it stores there shows in the data files
    // figure.
    flagOptions.dataFolder = [dataFolder] { return QDir(dataFolder); };
    flagOptions.sslConfiguration = ssl;
    FlagCacheService flags(flagOptions);

    AppContainer::Overrides o;
    o.apiBase = service.apiBase;
    o.trustedCaCertificates = ca;
    o.protectedStore = std::make_shared<MemoryProtectedStore>();
    o.windowChannel = &channel;
    SingBoxEnvironment env = SingBoxEnvironment::defaults(&channel);
    env.corePath = QStringLiteral(ORVEL_FAKE_CORE);
    env.dataDirectory = QDir(dataFolder);
    o.engineEnvironment = env;
    AppUpdateService::Options update = AppUpdateService::defaultOptions();
    update.serviceUrl = service.baseUrl;
    update.sslConfiguration = ssl;
    update.updateRoot = dir.filePath(QStringLiteral("update"));
    update.observeLifecycle = false;
    o.appUpdate = update;
    o.flagCache = &flags;

    int failed = 0;
    std::map<QString, int> failures;
    std::vector<double> rss, fds, threads, children, files;
    QElapsedTimer clock;
    {
        // The overrides hold plain pointers to the channel and the flag cache, so both must
        // outlive the container. The inner block also ends it before the service is stopped.
        AppContainer container(o);
        container.windowsTrayService();
        testing::await(awaitDone(container.preferencesReady()));
        testing::await(awaitDone(container.authReady()));
        if (!testing::await(container.authController().login(service.email, service.password))) {
            std::fprintf(stderr, "sign-in failed\n");
            return 1;
        }
        VpnServersController &servers = container.vpnServers();
        // Waits up to 200 * 50 ms = 10 s for a server to be selected, running the event loop
        // meanwhile.
        for (int i = 0; i < 200 && !servers.state().selectedServer(); ++i) {
            testing::pump(50ms);
        }
        if (!servers.state().selectedServer()) {
            std::fprintf(stderr, "no server list\n");
            return 1;
        }
        // Read once, so that each cycle connects to the same server whatever is selected later.
        const QString serverId = servers.state().selectedServer()->id;
        // One program through the tunnel: the probes from inside the tunnel are skipped, since
        // the stand-in core carries no traffic.
        SplitTunnelConfig split;
        split.mode = SplitTunnelMode::selectedApps;
        split.selectedPackages = TextSet{QStringLiteral("/usr/bin/curl")};
        const QStringList dns = container.settingsController().state().protocol.dnsServers();
        VlessController &vless = container.vlessController();

        clock.start();
        for (int cycle = 1; cycle <= cycles; ++cycle) {
            testing::await(vless.connectServer(serverId, split, dns));
            // Success is judged by the phase reached. A failed connect is counted under its error
            // text, or "?" if there is none, and the run goes on.
            if (vless.state().phase != VlessPhase::connected) {
                ++failed;
                ++failures[vless.state().error.value_or(QStringLiteral("?"))];
            }
            // Also called after a failed connect, so every sample is taken at the same point of
            // the cycle.
            testing::await(vless.disconnect());
            // Let the core's exit and the deferred deletions of this cycle run.
            QCoreApplication::processEvents();
            // The samples kept here add 5 * 8 = 40 bytes a cycle to the process being measured,
            // about 39 KiB in 1000 cycles.
            const Sample s = sample(dataFolder);
            rss.push_back(s.rssKiB);
            fds.push_back(s.fds);
            threads.push_back(s.threads);
            children.push_back(s.children);
            files.push_back(s.files);
            if (cycle % 500 == 0) {
                // Progress goes to standard error, which leaves the report alone on standard
                // output.
                std::fprintf(stderr,
                             "cycle %d: %.0f ms/cycle, rss %.0f KiB, fds %.0f, threads %.0f, "
                             "children %.0f, files %.0f, failed %d\n",
                             cycle, double(clock.elapsed()) / cycle, s.rssKiB, s.fds, s.threads,
                             s.children, s.files, failed);
            }
        }
        // Signs out while the service still runs to answer, then gives remaining events 200 ms
        // before the container is destroyed.
        testing::await(container.authController().logout());
        testing::pump(200ms);
    }
    service.process.terminate();
    service.process.waitForFinished(5000);

    // At least one cycle has run, so size() - 1 cannot wrap. A warm-up of 50 in a run of 20
    // becomes 19, which leaves one sample and slopes of 0.
    const size_t from = std::min<size_t>(size_t(warmup), rss.size() - 1);
    std::printf("soak: %d cycles (%.1f ms each), slopes per 1000 cycles after %zu warm-up "
                "cycles\n",
                cycles, double(clock.elapsed()) / cycles, from);
    // A slope of 0.05 KiB per cycle prints as +50.0 and +0.050. The pair at the end is the first
    // sample after the warm-up and the last one.
    std::printf("  resident memory  %+9.1f KiB  (%+.3f KiB/cycle; %.0f -> %.0f KiB)\n",
                slope(rss, from) * 1000, slope(rss, from), rss[from], rss.back());
    std::printf("  descriptors      %+9.2f      (%.0f -> %.0f)\n", slope(fds, from) * 1000,
                fds[from], fds.back());
    std::printf("  threads          %+9.2f      (%.0f -> %.0f)\n", slope(threads, from) * 1000,
                threads[from], threads.back());
    std::printf("  child processes  %+9.2f      (%.0f -> %.0f)\n", slope(children, from) * 1000,
                children[from], children.back());
    std::printf("  data files       %+9.2f      (%.0f -> %.0f)\n", slope(files, from) * 1000,
                files[from], files.back());
    std::printf("  failed connects  %d\n", failed);
    for (const auto &[key, count] : failures) {
        std::printf("    %s: %d\n", qPrintable(key), count);
    }
    // Only failed connects give 2; growth is printed but does not change the exit code. Set-up
    // errors have already returned 1.
    return failed == 0 ? 0 : 2;
}
