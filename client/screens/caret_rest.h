#pragma once

#include <QObject>
#include <QTimer>

#include <chrono>

namespace orvel {

// The text caret stops blinking once the user has left the keyboard and mouse alone for a
// while, as the desktops' own toolkits do; the next key, click or focus change brings the blink
// back. An idle sign-in screen then wakes the process for nothing.
class CaretRest : public QObject {
public:
    static constexpr std::chrono::milliseconds kDefaultRest{10000};

    explicit CaretRest(std::chrono::milliseconds rest = kDefaultRest, QObject *parent = nullptr);
    ~CaretRest() override;

    // One per application, for its life (idempotent).
    static void install();

    bool resting() const { return m_savedFlashTime > 0; }

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    void _rest();
    void _wake();

    QTimer m_timer;
    int m_savedFlashTime = 0;
};

} // namespace orvel
