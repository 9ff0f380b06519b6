#pragma once

// Shared by the client run and the plain window of the first-frame benchmark.

#include <QApplication>
#include <QEvent>
#include <QPixmap>
#include <QTimer>
#include <QWidget>

#include <cstdio>
#include <cstdlib>
#include <functional>

// Reports the first paint of the watched window on standard output, then runs `after` (if any)
// and idles.
class FirstFrame : public QObject {
public:
    explicit FirstFrame(QWidget *window, std::function<void()> after = {})
        : m_window(window), m_after(std::move(after)) {
        qApp->installEventFilter(this);
    }

protected:
    bool eventFilter(QObject *watched, QEvent *event) override {
        // A paint of anything inside the window: the host paints little of its own.
        auto *widget = qobject_cast<QWidget *>(watched);
        if (!m_seen && event->type() == QEvent::Paint && widget && widget->window() == m_window) {
            m_seen = true;
            QTimer::singleShot(0, [this] {
                // To look at the first frame, and at the screen a second later:
                // FIRST_FRAME_PNG=file, LATER_FRAME_PNG=file.
                if (const QByteArray png = qgetenv("FIRST_FRAME_PNG"); !png.isEmpty()) {
                    m_window->grab().save(QString::fromLocal8Bit(png));
                }
                if (const QByteArray png = qgetenv("LATER_FRAME_PNG"); !png.isEmpty()) {
                    QTimer::singleShot(1000, m_window, [this, png] {
                        m_window->grab().save(QString::fromLocal8Bit(png));
                    });
                }
                std::printf("first-frame\n");
                std::fflush(stdout);
                // For profiling the way to the first frame alone: FIRST_FRAME_EXIT=1.
                if (qEnvironmentVariableIsSet("FIRST_FRAME_EXIT")) {
                    std::_Exit(0);
                }
                if (m_after) {
                    m_after();
                }
            });
        }
        return false;
    }

private:
    QWidget *m_window;
    std::function<void()> m_after;
    bool m_seen = false;
};
