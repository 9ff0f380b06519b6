#pragma once

// The keyboard focus ring: a 2-pixel accent outline drawn around whichever control of the host
// has the keyboard focus, shown only while the user works with the keyboard (text fields show it
// whenever they have the focus, since typing goes there). One ring serves every control, so no
// screen draws its own.

#include <QFocusFrame>
#include <QPointer>
#include <QRect>

#include <vector>

namespace orvel {

class OrvelFocusRing : public QFocusFrame {
    Q_OBJECT
public:
    static constexpr int kWidth = 2;
    // Space between the control and the ring.
    static constexpr int kGap = 2;

    // Follows the focus among the descendants of `host`; a child of `host`, drawn above it.
    explicit OrvelFocusRing(QWidget *host);
    ~OrvelFocusRing() override;

    // The control the ring is drawn around while shown, or null.
    QWidget *target() const { return m_target; }
    // True after a key press, false after a pointer press.
    bool keyboardModality() const { return m_keyboard; }
    // Whether the ring is drawn at all right now.
    bool showing() const { return isVisible(); }
    // The ring's outline in the host's coordinates (empty while hidden).
    QRect ringRect() const;

    // Re-reads where the focused control is (after it moved without an event to the ring).
    void refresh();

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;
    void paintEvent(QPaintEvent *event) override;

private:
    void _follow(QWidget *focus);
    void _unwatch();
    // The control's outline and corner radius in its own coordinates; a negative radius is a
    // circle.
    static QRect _outline(const QWidget *target, qreal *radius);

    QPointer<QWidget> m_host;
    QPointer<QWidget> m_target;
    std::vector<QPointer<QWidget>> m_watched;
    bool m_keyboard = false;
    qreal m_radius = 12;
    QRect m_ring;
};

} // namespace orvel
