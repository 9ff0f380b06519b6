/*
 * Keeps one outline widget over the focused descendant of a host and moves it along with that
 * control. A filter on the application notes whether the last press came from a key or a pointer,
 * while focusChanged hands _follow the new target. _follow watches the target and its ancestors
 * below the host, and refresh decides whether the ring shows, where, and how much of it. refresh
 * leaves the result in m_ring and m_radius, which paintEvent depends on.
 */
#include "client/screens/focus_ring.h"

#include "client/screens/orvel_widgets.h"
#include "client/screens/theme.h"

#include <QAbstractScrollArea>
#include <QAbstractSpinBox>
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QKeyEvent>
#include <QLineEdit>
#include <QPainter>
#include <QPlainTextEdit>
#include <QRadioButton>
#include <QTextEdit>
#include <QToolButton>

namespace orvel {

namespace {

bool takesText(const QWidget *w) {
    return qobject_cast<const QLineEdit *>(w) || qobject_cast<const QTextEdit *>(w) ||
           qobject_cast<const QPlainTextEdit *>(w) || qobject_cast<const QAbstractSpinBox *>(w);
}

// A modifier pressed alone does not count as keyboard work, so holding Ctrl for a click does not
// bring up the ring.
bool isModifier(int key) {
    return key == Qt::Key_Shift || key == Qt::Key_Control || key == Qt::Key_Alt ||
           key == Qt::Key_Meta || key == Qt::Key_AltGr || key == Qt::Key_CapsLock;
}

} // namespace

OrvelFocusRing::OrvelFocusRing(QWidget *host) : QFocusFrame(host), m_host(host) {
    setObjectName(QStringLiteral("focus-ring"));
    // The ring lies above the control, so clicks have to pass through it.
    setAttribute(Qt::WA_TransparentForMouseEvents);
    setAttribute(Qt::WA_TranslucentBackground);
    setFocusPolicy(Qt::NoFocus);
    hide();
    qApp->installEventFilter(this);
    connect(qApp, &QApplication::focusChanged, this,
            [this](QWidget *, QWidget *now) { _follow(now); });
}

OrvelFocusRing::~OrvelFocusRing() {
    qApp->removeEventFilter(this);
}

QRect OrvelFocusRing::ringRect() const {
    return isVisible() ? m_ring : QRect();
}

// The properties "orvelFocusRect" and "orvelFocusRadius" let a widget override its own rectangle
// and the radius chosen by type. An invalid or empty rectangle is passed over.
QRect OrvelFocusRing::_outline(const QWidget *target, qreal *radius) {
    QRect rect = target->rect();
    const QVariant shape = target->property("orvelFocusRect");
    if (shape.isValid() && shape.toRect().isValid()) {
        rect = shape.toRect();
    }
    const QVariant given = target->property("orvelFocusRadius");
    if (given.isValid()) {
        *radius = given.toReal();
    } else if (auto *button = qobject_cast<const OrvelButton *>(target)) {
        *radius = button->kind() == OrvelButtonKind::icon ? -1 : 16;
    } else if (auto *surface = qobject_cast<const OrvelTapSurface *>(target)) {
        *radius = surface->shape().circle ? -1 : surface->shape().radius;
    } else if (takesText(target) || qobject_cast<const QComboBox *>(target)) {
        *radius = 16;
    } else if (qobject_cast<const QCheckBox *>(target) ||
               qobject_cast<const QRadioButton *>(target)) {
        *radius = 8;
    } else if (qobject_cast<const QToolButton *>(target)) {
        *radius = -1;
    } else {
        *radius = 10;
    }
    return rect;
}

void OrvelFocusRing::_unwatch() {
    for (const QPointer<QWidget> &w : m_watched) {
        // A watched widget may have been destroyed since, which leaves its QPointer null.
        if (w) {
            w->removeEventFilter(this);
        }
    }
    m_watched.clear();
}

void OrvelFocusRing::_follow(QWidget *focus) {
    _unwatch();
    m_target = nullptr;
    // isAncestorOf is false for the host itself, so focus on the host, outside it or nowhere
    // leaves no target and refresh hides the ring.
    if (focus && m_host && m_host->isAncestorOf(focus)) {
        m_target = focus;
        // The control moves when any of its ancestors does (a scrolled page, a sliding page).
        for (QWidget *w = focus; w && w != m_host; w = w->parentWidget()) {
            w->installEventFilter(this);
            m_watched.emplace_back(w);
        }
    }
    refresh();
}

void OrvelFocusRing::refresh() {
    QWidget *target = m_target;
    const bool wanted = target && m_host && target->isVisible() && target->isEnabled() &&
                        (m_keyboard || takesText(target));
    if (!wanted) {
        hide();
        return;
    }
    const QRect outline = _outline(target, &m_radius);
    // The ring grows by 2 + 2 = 4 on each side: a control of 100 x 40 at (10, 10) gets a ring of
    // 108 x 48 at (6, 6).
    const int grow = kGap + kWidth;
    m_ring = QRect(target->mapTo(m_host, outline.topLeft()), outline.size())
                 .adjusted(-grow, -grow, grow, grow);
    // Only the part that shows: a control scrolled half out of its list keeps half a ring.
    QRect clip = m_host->rect();
    // Each scroll area between the control and the host narrows the clip to its viewport, so
    // nested areas are handled as well.
    for (QWidget *w = target->parentWidget(); w && w != m_host; w = w->parentWidget()) {
        auto *area = qobject_cast<QAbstractScrollArea *>(w->parentWidget());
        if (area && area->viewport() == w) {
            clip &= QRect(w->mapTo(m_host, QPoint(0, 0)), w->size());
        }
    }
    const QRect shown = m_ring & clip;
    if (shown.isEmpty()) {
        hide();
        return;
    }
    setGeometry(m_ring);
    // The widget keeps its full size and the mask cuts it, so the outline is not squeezed into the
    // visible part. A mask is in the widget's own coordinates, hence the shift.
    setMask(QRegion(shown.translated(-m_ring.topLeft())));
    show();
    raise();
    update();
}

bool OrvelFocusRing::eventFilter(QObject *watched, QEvent *event) {
    switch (event->type()) {
    case QEvent::KeyPress:
        if (!isModifier(static_cast<QKeyEvent *>(event)->key()) && !m_keyboard) {
            m_keyboard = true;
            refresh();
        }
        break;
    case QEvent::MouseButtonPress:
    case QEvent::MouseButtonDblClick:
    case QEvent::TouchBegin:
        if (m_keyboard) {
            m_keyboard = false;
            refresh();
        }
        break;
    case QEvent::Move:
    case QEvent::Resize:
    case QEvent::Show:
    case QEvent::Hide:
    case QEvent::EnabledChange:
        // The application filter also sees these events for unrelated widgets, so only watched
        // ones count. The ring's own, which refresh causes, are passed over.
        if (watched != this && watched->isWidgetType() &&
            std::any_of(m_watched.begin(), m_watched.end(),
                        [watched](const QPointer<QWidget> &w) { return w == watched; })) {
            refresh();
        }
        break;
    default:
        break;
    }
    return false;
}

void OrvelFocusRing::paintEvent(QPaintEvent *) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(QPen(orvelColor(OrvelPalette::accent), kWidth));
    p.setBrush(Qt::NoBrush);
    // The pen is centred on its path, so an inset of half its width, 1 pixel, keeps the whole
    // stroke inside the widget.
    const QRectF box =
        QRectF(rect()).adjusted(kWidth / 2.0, kWidth / 2.0, -kWidth / 2.0, -kWidth / 2.0);
    if (m_radius < 0) {
        p.drawEllipse(box);
    } else {
        // The middle of the stroke runs 2 + 1 = 3 pixels outside the control, so a corner of 16 is
        // drawn with 19 and stays parallel to it.
        const qreal r = m_radius + kGap + kWidth / 2.0;
        p.drawRoundedRect(box, r, r);
    }
}

} // namespace orvel
