/*
 * Turns a widget's pointer, focus and enabled changes into an overlay and a border that fade
 * between looks. OrvelInteractionTracker filters the widget's events, keeps the current states and
 * signals when they differ from the last ones. OrvelFeedbackAnimator creates a tracker, reads its
 * states on that signal, asks its OrvelButtonFeedback for the colours to reach and eases towards
 * them from the colours now shown. The free functions hold the colour rules and the colour
 * arithmetic and keep no state.
 */
#include "client/screens/interaction.h"

#include "client/screens/theme.h"

#include <QAbstractButton>
#include <QEasingCurve>
#include <QMouseEvent>

namespace orvel {

// Disabled wins over the other flags, so a pointer resting on a disabled control does not light it
// up. Focus alone does not count as active.
bool orvelInteractionActive(const OrvelInteractionStates &states) {
    if (states.disabled) {
        return false;
    }
    return states.hovered || states.pressed;
}

OrvelBorderSide orvelInteractionBorder(const OrvelInteractionStates &states, const QColor &idle) {
    if (orvelInteractionActive(states)) {
        return {orvelColor(OrvelPalette::lightAccent, 0.65), 1.0};
    }
    // Both looks are 1.0 wide, so going between them changes only the colour.
    return {idle, 1.0};
}

QColor orvelInteractionOverlay(const OrvelInteractionStates &states) {
    if (orvelInteractionActive(states)) {
        return orvelColor(OrvelPalette::lightAccent, 0.10);
    }
    // A disabled control keeps its idle look even if it still holds the focus.
    if (states.focused && !states.disabled) {
        return orvelColor(0xFFFFFFFF, 0.04);
    }
    return Qt::transparent;
}

OrvelButtonFeedback orvelButtonFeedback(std::optional<QColor> idleBorder, OrvelButtonShape shape) {
    OrvelButtonFeedback feedback;
    // No border is stored as a fully transparent one, so the active border can fade in from alpha
    // 0 without a separate case.
    feedback.idleBorder = idleBorder.value_or(QColor(Qt::transparent));
    feedback.shape = shape;
    return feedback;
}

QColor orvelLerpColor(const QColor &from, const QColor &to, qreal t) {
    t = std::clamp(t, 0.0, 1.0);
    const auto mix = [t](float a, float b) { return a + (b - a) * float(t); };
    // Mixing premultiplied values keeps a fade from transparent free of a dark fringe.
    const float fa = from.alphaF(), ta = to.alphaF();
    // Half way from transparent to white at alpha 0.04, alpha is 0.02 and red is 0.02 / 0.02 = 1:
    // still pure white, only fainter.
    const float alpha = mix(fa, ta);
    if (alpha <= 0.0f) {
        return QColor(0, 0, 0, 0);
    }
    const float r = mix(from.redF() * fa, to.redF() * ta) / alpha;
    const float g = mix(from.greenF() * fa, to.greenF() * ta) / alpha;
    const float b = mix(from.blueF() * fa, to.blueF() * ta) / alpha;
    // Rounding in the division can push a channel slightly past 1, and fromRgbF would then switch
    // to the extended RGB model.
    return QColor::fromRgbF(std::clamp(r, 0.0f, 1.0f), std::clamp(g, 0.0f, 1.0f),
                            std::clamp(b, 0.0f, 1.0f), alpha);
}

QColor orvelBlendOver(const QColor &bottom, const QColor &top) {
    const float ta = top.alphaF(), ba = bottom.alphaF();
    // White at alpha 0.04 over opaque black gives alpha 0.04 + 1 * 0.96 = 1 and channels of 0.04,
    // a very dark opaque grey.
    const float alpha = ta + ba * (1.0f - ta);
    if (alpha <= 0.0f) {
        return QColor(0, 0, 0, 0);
    }
    const auto channel = [&](float t, float b) { return (t * ta + b * ba * (1.0f - ta)) / alpha; };
    return QColor::fromRgbF(channel(top.redF(), bottom.redF()),
                            channel(top.greenF(), bottom.greenF()),
                            channel(top.blueF(), bottom.blueF()), alpha);
}

OrvelInteractionTracker::OrvelInteractionTracker(QWidget *target)
    : QObject(target), m_target(target) {
    qRegisterMetaType<OrvelInteractionStates>();
    // Qt sends HoverEnter and HoverLeave only to widgets with this attribute.
    target->setAttribute(Qt::WA_Hover);
    target->installEventFilter(this);
    if (auto *button = qobject_cast<QAbstractButton *>(target)) {
        // Space held on a focused button makes it down without a mouse press.
        connect(button, &QAbstractButton::pressed, this, &OrvelInteractionTracker::refresh);
        connect(button, &QAbstractButton::released, this, &OrvelInteractionTracker::refresh);
    }
    refresh();
}

void OrvelInteractionTracker::refresh() {
    if (!m_target) {
        return;
    }
    // Starting from the current states carries hovered over, which eventFilter alone changes.
    OrvelInteractionStates next = m_states;
    next.disabled = !m_target->isEnabled();
    next.focused = m_target->hasFocus();
    bool down = m_mouseDown;
    if (auto *button = qobject_cast<QAbstractButton *>(m_target.data())) {
        down = down || button->isDown();
    }
    next.pressed = down && !next.disabled;
    _set(next);
}

bool OrvelInteractionTracker::eventFilter(QObject *watched, QEvent *event) {
    if (watched != m_target) {
        return false;
    }
    OrvelInteractionStates next = m_states;
    switch (event->type()) {
    case QEvent::Enter:
    case QEvent::HoverEnter:
        next.hovered = true;
        break;
    case QEvent::Leave:
    case QEvent::HoverLeave:
        next.hovered = false;
        break;
    case QEvent::MouseButtonPress:
    // Qt reports the second press of a double click as this event, not as a press.
    case QEvent::MouseButtonDblClick:
        if (static_cast<QMouseEvent *>(event)->button() == Qt::LeftButton) {
            m_mouseDown = true;
        }
        break;
    case QEvent::MouseButtonRelease:
        if (static_cast<QMouseEvent *>(event)->button() == Qt::LeftButton) {
            m_mouseDown = false;
        }
        break;
    case QEvent::Hide:
        // A widget hidden under the pointer must not come back still looking hovered or pressed.
        next.hovered = false;
        m_mouseDown = false;
        break;
    case QEvent::FocusIn:
    case QEvent::FocusOut:
    case QEvent::EnabledChange:
        break;
    default:
        return false;
    }
    // Hover is stored first because refresh starts from m_states; refresh then works out pressed
    // from m_mouseDown.
    _set(next);
    refresh();
    return false;
}

void OrvelInteractionTracker::_set(OrvelInteractionStates next) {
    if (next.disabled) {
        // Forgetting the press here keeps a control disabled in mid-press from looking pressed
        // when it is enabled again.
        m_mouseDown = false;
        next.pressed = false;
    }
    if (next == m_states) {
        return;
    }
    // Stored before the signal, since the animator's slot reads states() and not the argument.
    m_states = next;
    emit statesChanged(m_states);
}

OrvelFeedbackAnimator::OrvelFeedbackAnimator(QWidget *target, OrvelButtonFeedback feedback)
    : QObject(target), m_target(target), m_tracker(new OrvelInteractionTracker(target)),
      m_feedback(std::move(feedback)) {
    m_animation.setStartValue(0.0);
    m_animation.setEndValue(1.0);
    m_animation.setEasingCurve(QEasingCurve::InOutCubic);
    connect(&m_animation, &QVariantAnimation::valueChanged, this, [this](const QVariant &value) {
        const qreal t = value.toReal();
        const OrvelBorderSide to = targetBorder();
        m_overlay = orvelLerpColor(m_fromOverlay, targetOverlay(), t);
        m_border = {orvelLerpColor(m_fromBorder.color, to.color, t),
                    m_fromBorder.width + (to.width - m_fromBorder.width) * t};
        m_target->update();
    });
    connect(m_tracker, &OrvelInteractionTracker::statesChanged, this, [this] { _retarget(true); });
    _retarget(false);
}

void OrvelFeedbackAnimator::setFeedback(OrvelButtonFeedback feedback) {
    m_feedback = std::move(feedback);
    _retarget(true);
}

void OrvelFeedbackAnimator::setInteractive(bool interactive) {
    if (interactive == m_interactive) {
        return;
    }
    m_interactive = interactive;
    _retarget(true);
}

bool OrvelFeedbackAnimator::active() const {
    return m_interactive && orvelInteractionActive(m_tracker->states());
}

QColor OrvelFeedbackAnimator::targetOverlay() const {
    OrvelInteractionStates states = m_tracker->states();
    // A non-interactive control is treated as disabled, which yields the idle border and no
    // overlay.
    states.disabled = states.disabled || !m_interactive;
    return m_feedback.overlay(states);
}

OrvelBorderSide OrvelFeedbackAnimator::targetBorder() const {
    OrvelInteractionStates states = m_tracker->states();
    states.disabled = states.disabled || !m_interactive;
    return m_feedback.border(states);
}

void OrvelFeedbackAnimator::_retarget(bool animate) {
    const bool wasActive = m_active;
    m_active = active();
    const QColor overlay = targetOverlay();
    const OrvelBorderSide border = targetBorder();
    const bool running = m_animation.state() == QAbstractAnimation::Running;
    // Hovered to pressed, for example, has the same colours, so at rest there is nothing to
    // animate. A running animation is between colours and goes on to be restarted.
    if (!running && overlay == m_overlay && border == m_border) {
        if (wasActive != m_active) {
            emit activeChanged(m_active);
        }
        return;
    }
    m_animation.stop();
    if (!animate || m_feedback.animationMs <= 0) {
        m_overlay = overlay;
        m_border = border;
        m_target->update();
    } else {
        // Starting from what is shown avoids a jump. If the pointer leaves 60 ms into a 120 ms
        // fade to alpha 0.10, the overlay fades back from about 0.05.
        m_fromOverlay = m_overlay;
        m_fromBorder = m_border;
        m_animation.setDuration(m_feedback.animationMs);
        m_animation.start();
    }
    if (wasActive != m_active) {
        emit activeChanged(m_active);
    }
}

} // namespace orvel
