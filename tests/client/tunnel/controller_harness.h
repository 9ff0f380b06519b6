/*
 * Runs the real VlessController without a core process or a network. Harness supplies the
 * controller's operations as lambdas over its own fields: each new engine takes the next entry of
 * engineOutcomes and each profile fetch the next of fetchOutcomes, and an empty queue means
 * success. The engines write their calls to one shared log while stateChanged fills the list of
 * phases, so a test scripts the queues, acts, and then compares what happened in which order.
 */
#pragma once

// A connection controller driven by scripted supervisors and service answers.

#include "client/account/access_repository.h"
#include "client/tunnel/vless_controller.h"
#include "support/task_helpers.h"

#include <deque>

namespace orvel::testing {

using namespace std::chrono_literals;

inline const QString kLink =
    QStringLiteral("vless://0b1e3f6a-3c2d-4e5f-8a9b-0c1d2e3f4a5b@vpn.example.net:443"
                   "?security=tls&type=tcp&sni=vpn.example.net");

// A supervisor whose start ends as the test scripts it; records what the controller asked.
class FakeEngine : public TunnelEngine {
public:
    // The log is borrowed, not owned, so it must outlive the engine.
    FakeEngine(QStringList *log, TunnelEngineSettings settings, QString outcome, bool stopFails)
        : log(log), settings(std::move(settings)), outcome(std::move(outcome)),
          stopFails(stopFails) {}

    // Logs the call, keeps onExit without calling it, then ends as scripted. A test invokes
    // onUnexpectedExit later to play the death of a running core.
    QCoro::Task<> start(VlessProfile, SplitTunnelConfig, QStringList dns,
                        std::function<void()> onExit) override {
        log->append(QStringLiteral("start %1 %2 %3")
                        .arg(settings.interfaceName.value_or("-"), settings.stack.value_or("-"),
                             dns.join(',')));
        onUnexpectedExit = std::move(onExit);
        // A hanging start waits for stop() to complete `stopped` and then returns normally. With
        // stopFails set, stop() throws before that, and the start stays pending.
        if (outcome == u"hang") {
            co_await stopped;
            co_return;
        }
        co_await sleepFor(1ms);
        if (!outcome.isEmpty()) {
            throw FormatError(outcome);
        }
    }
    QCoro::Task<> stop() override {
        log->append(QStringLiteral("stop"));
        co_await sleepFor(1ms);
        if (stopFails) {
            throw FormatError(QStringLiteral("coreFailed"));
        }
        stopped.complete();
    }

    // A second verification after a network change: its verdict, after `recheckWait`.
    QCoro::Task<std::optional<QString>> verifyAgain() override {
        log->append(QStringLiteral("recheck"));
        co_await sleepFor(recheckWait);
        co_return recheckVerdict;
    }
    std::optional<QString> exitAddress() const override { return exit; }

    QStringList *log;
    // Where this engine's tunnel comes out: 203.0.113.<its number, from 1>.
    std::optional<QString> exit;
    TunnelEngineSettings settings;
    std::optional<QString> recheckVerdict;
    std::chrono::milliseconds recheckWait{1};
    QString outcome;
    bool stopFails;
    std::function<void()> onUnexpectedExit;
    Completion<> stopped;
};

struct Harness {
    ManualClock clock;
    QStringList log;
    std::deque<QString> engineOutcomes; // "" success, a key, or "hang"
    std::deque<QString> fetchOutcomes;  // "" success, or an access failure key
    bool stopFails = false;
    bool access = true;
    int fetches = 0;
    int saves = 0;
    std::vector<std::shared_ptr<FakeEngine>> engines;
    QList<VlessPhase> phases;
    // Declared last so that it is destroyed first, while the clock, the log and the fields its
    // lambdas use still exist.
    std::unique_ptr<VlessController> controller;

    // The lambdas capture this, so the harness must stay at one address for as long as the
    // controller lives.
    Harness() {
        VlessController::Operations ops;
        ops.engineFactory = [this](const TunnelEngineSettings &s) {
            QString outcome;
            if (!engineOutcomes.empty()) {
                outcome = engineOutcomes.front();
                engineOutcomes.pop_front();
            }
            auto e = std::make_shared<FakeEngine>(&log, s, outcome, stopFails);
            engines.push_back(e);
            e->exit = QStringLiteral("203.0.113.%1").arg(engines.size());
            return e;
        };
        ops.accessCheck = [this] { return access; };
        ops.authorize = [this] { return authorize(); };
        ops.fetchProfile = [this](QString id) { return fetch(id); };
        ops.saveProfile = [this](VlessProfile) { return save(); };
        controller = std::make_unique<VlessController>(std::move(ops), clock,
                                                       VlessControllerTimings{.retryDelay = 20ms});
        // Records just the phase entered. The phase the controller starts in is not in the list,
        // because no change led to it.
        QObject::connect(controller.get(), &VlessController::stateChanged,
                         [this](const VlessConnection &, const VlessConnection &next) {
                             phases.append(next.phase);
                         });
    }

    // Brings the tunnel down so no supervisor outlives the test.
    ~Harness() {
        if (controller->active() || controller->suspended()) {
            await(controller->disconnect());
        }
    }

    // The flag is read after the wait, so a test that changes access in between affects an
    // authorization already under way.
    QCoro::Task<std::optional<QString>> authorize() {
        co_await sleepFor(0ms);
        if (!access) {
            co_return QStringLiteral("subscriptionExpired");
        }
        co_return std::nullopt;
    }
    QCoro::Task<VlessProfile> fetch(QString) {
        // Counted before the scripted outcome is looked at, so failed fetches count too.
        ++fetches;
        co_await sleepFor(1ms);
        if (!fetchOutcomes.empty()) {
            const QString outcome = fetchOutcomes.front();
            fetchOutcomes.pop_front();
            if (!outcome.isEmpty()) {
                throw AccessFailure(outcome);
            }
        }
        co_return VlessProfile::parse(kLink);
    }
    QCoro::Task<> save() {
        ++saves;
        co_await sleepFor(0ms);
    }

    // Returns once the controller's task has ended. A test that has to act during a connect must
    // call connectServer itself and hold the task.
    void connect() {
        await(controller->connectServer(QStringLiteral("de-1"), SplitTunnelConfig{},
                                        QStringList{"1.1.1.1"}));
    }
    const VlessConnection &state() const { return controller->state(); }
};

} // namespace orvel::testing
