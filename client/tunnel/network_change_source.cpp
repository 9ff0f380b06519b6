#include "client/tunnel/network_change_source.h"

#include "platform/route_watch.h"

#include <QMetaObject>
#include <QSocketNotifier>

namespace orvel {

namespace {

class SystemNetworkChangeSource final : public NetworkChangeSource {
public:
    ~SystemNetworkChangeSource() override { stop(); }

    bool start() override {
        if (m_watch) {
            return true;
        }
        try {
            // Windows calls back on a thread of its own: the signal is emitted on ours. The watch
            // ends (and waits for a running call) before this object goes.
            m_watch = std::make_unique<platform::RouteWatch>([this] {
                QMetaObject::invokeMethod(
                    this, [this] { emit changed(); }, Qt::QueuedConnection);
            });
        } catch (const std::exception &) {
            return false;
        }
        if (m_watch->descriptor() >= 0) {
            m_notifier =
                std::make_unique<QSocketNotifier>(m_watch->descriptor(), QSocketNotifier::Read);
            connect(m_notifier.get(), &QSocketNotifier::activated, this, [this] {
                if (m_watch) {
                    m_watch->readPending();
                }
            });
        }
        return true;
    }

    void stop() override {
        m_notifier.reset();
        m_watch.reset();
    }

    bool isStarted() const override { return m_watch != nullptr; }

private:
    std::unique_ptr<platform::RouteWatch> m_watch;
    std::unique_ptr<QSocketNotifier> m_notifier;
};

} // namespace

std::unique_ptr<NetworkChangeSource> systemNetworkChangeSource() {
    return std::make_unique<SystemNetworkChangeSource>();
}

} // namespace orvel
