#pragma once

// The shared hover/press feedback of every button, tappable card and drop-down: a soft pink
// overlay and border while the pointer is over or pressing a control, a faint white overlay when
// it only has the keyboard focus, nothing when it is disabled.

#include <QColor>
#include <QEvent>
#include <QEventPoint>
#include <QObject>
#include <QPointer>
#include <QVariantAnimation>
#include <QWidget>

#include <optional>

namespace orvel {

struct OrvelInteractionStates {
    bool hovered = false;
    bool pressed = false;
    bool focused = false;
    bool disabled = false;

    bool operator==(const OrvelInteractionStates &) const = default;
};

struct OrvelBorderSide {
    QColor color = Qt::transparent;
    qreal width = 1.0;

    bool operator==(const OrvelBorderSide &) const = default;
};

// Milliseconds over which a control's feedback colours change.
inline constexpr int kOrvelStateAnimationMs = 120;

bool orvelInteractionActive(const OrvelInteractionStates &states);
OrvelBorderSide orvelInteractionBorder(const OrvelInteractionStates &states, const QColor &idle);
QColor orvelInteractionOverlay(const OrvelInteractionStates &states);

enum class OrvelButtonShape { rounded, circle };

// The feedback part of a button's look.
struct OrvelButtonFeedback {
    QColor idleBorder = Qt::transparent;
    OrvelButtonShape shape = OrvelButtonShape::rounded;
    int animationMs = kOrvelStateAnimationMs;

    QColor overlay(const OrvelInteractionStates &states) const {
        return orvelInteractionOverlay(states);
    }
    OrvelBorderSide border(const OrvelInteractionStates &states) const {
        return orvelInteractionBorder(states, idleBorder);
    }
};

OrvelButtonFeedback orvelButtonFeedback(std::optional<QColor> idleBorder = std::nullopt,
                                        OrvelButtonShape shape = OrvelButtonShape::rounded);

// Straight-alpha mix of two colours, t in 0..1.
QColor orvelLerpColor(const QColor &from, const QColor &to, qreal t);
// `top` composited over the opaque or translucent `bottom`.
QColor orvelBlendOver(const QColor &bottom, const QColor &top);

// Follows a widget's hover, press, focus and enabled states from its events. Mouse presses
// count as presses; a QAbstractButton's own down state (held Space) counts too.
class OrvelInteractionTracker : public QObject {
    Q_OBJECT
public:
    explicit OrvelInteractionTracker(QWidget *target);

    OrvelInteractionStates states() const { return m_states; }
    QWidget *target() const { return m_target; }

    // Re-reads what can be read from the widget itself (enabled, focus, button down, whether
    // the pointer is over it), for changes that came without an event.
    void refresh();

signals:
    void statesChanged(const orvel::OrvelInteractionStates &states);

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    void _set(OrvelInteractionStates next);

    QPointer<QWidget> m_target;
    OrvelInteractionStates m_states;
    bool m_mouseDown = false;
};

// Animated overlay and border of one control: follows a tracker and eases each colour change
// over the feedback's duration, repainting the target while it runs.
class OrvelFeedbackAnimator : public QObject {
    Q_OBJECT
public:
    OrvelFeedbackAnimator(QWidget *target, OrvelButtonFeedback feedback);

    OrvelInteractionTracker *tracker() const { return m_tracker; }
    const OrvelButtonFeedback &feedback() const { return m_feedback; }
    void setFeedback(OrvelButtonFeedback feedback);
    // Whether feedback shows at all (a card without a tap operation keeps its idle look).
    void setInteractive(bool interactive);
    bool interactive() const { return m_interactive; }

    bool active() const;
    QColor overlay() const { return m_overlay; }
    OrvelBorderSide border() const { return m_border; }
    // The colours the running animation ends on.
    QColor targetOverlay() const;
    OrvelBorderSide targetBorder() const;

signals:
    void activeChanged(bool active);

private:
    void _retarget(bool animate);

    QWidget *m_target;
    OrvelInteractionTracker *m_tracker;
    OrvelButtonFeedback m_feedback;
    bool m_interactive = true;
    bool m_active = false;
    QVariantAnimation m_animation;
    QColor m_overlay = Qt::transparent, m_fromOverlay = Qt::transparent;
    OrvelBorderSide m_border, m_fromBorder;
};

} // namespace orvel

Q_DECLARE_METATYPE(orvel::OrvelInteractionStates)
