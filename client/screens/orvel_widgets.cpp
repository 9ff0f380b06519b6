/*
 * Paints and drives the shared widgets of the desktop screens: the logo pictures, buttons, a
 * switch, tappable surfaces, drop-down feedback, panels, labels and line icons. Colours, fonts and
 * sizes come from the theme; buttons, the switch and tap surfaces hold a feedback animator and
 * read its overlay while painting. Input on a tap surface, whether by mouse, key or accessibility
 * action, ends in one tap method, while the drop-down wrapper watches its field through an event
 * filter and restyles it by style sheet. Accessibility hangs on one factory that must be installed
 * before Qt first asks for a widget's interface, so constructors and helpers call its installer
 * early.
 */
#include "client/screens/orvel_widgets.h"

#include <QIconEngine>

#include "client/screens/theme.h"

#include <QAbstractItemView>
#include <QAccessible>
#include <QAccessibleWidget>
#include <QBoxLayout>
#include <QComboBox>
#include <QCoreApplication>
#include <QEasingCurve>
#include <QImage>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QRadialGradient>
#include <QScrollArea>
#include <QTextLayout>
#include <QTouchEvent>
#include <QWheelEvent>

#include <cmath>

namespace orvel {

namespace {

// Goes through fromRgba because the QColor constructor that takes a QRgb drops the alpha and makes
// the colour opaque.
QColor color(QRgb argb) {
    return QColor::fromRgba(argb);
}

// One closed outline for the sprig and both leaves, in the same logo units as the circles,
// starting and ending at (130, 71).
QPainterPath leavesPath() {
    QPainterPath p;
    p.moveTo(130, 71);
    // The sprig, up to its tip and back down to the stem.
    p.quadTo(124, 38, 143, 15);
    p.quadTo(148, 47, 137, 76);
    // Right leaf: upper edge out to the tip, lower edge back to the stem point.
    p.quadTo(158, 38, 205, 50);
    p.quadTo(184, 94, 130, 91);
    // Left leaf: lower edge out to the tip, upper edge over the top back to the start.
    p.quadTo(92, 94, 60, 54);
    p.quadTo(66, 22, 94, 23);
    p.quadTo(124, 30, 130, 71);
    p.closeSubpath();
    return p;
}

// The close draws a straight edge from (119, 90) back to the start at (130, 80); the other three
// edges are curves.
QPainterPath leafHighlightPath() {
    QPainterPath p;
    p.moveTo(130, 80);
    p.quadTo(116, 38, 90, 28);
    p.quadTo(92, 70, 119, 90);
    p.closeSubpath();
    return p;
}

// Declared ahead because constructors above its definition call it, while the definition needs the
// accessible classes further down.
void ensureAccessibleFactory();

} // namespace

// ---- Brand logo ------------------------------------------------------------------------------

const std::vector<OrvelLogoCircle> &orvelLogoCircles() {
    // Built once, on first use, and kept for the life of the program, so callers may hold on to
    // the returned reference.
    static const std::vector<OrvelLogoCircle> circles = [] {
        std::vector<OrvelLogoCircle> c;
        // Adds one row of equal circles. Rows are listed from top to bottom and painted in that
        // order, so a lower row covers the one above. Neighbours overlap too: in the first row the
        // centres are 42.5 apart while the diameter is 54.
        const auto row = [&c](qreal y, qreal radius, std::initializer_list<qreal> xs) {
            for (const qreal x : xs) {
                c.push_back({{x, y}, radius});
            }
        };
        row(100, 27, {88, 130.5, 173});
        row(137, 30.5, {67.5, 109.5, 151.5, 193.5});
        row(180, 30, {70.5, 110.5, 150.5, 190.5});
        row(220, 29, {90.5, 130.5, 170.5});
        row(254, 29, {112, 149});
        return c;
    }();
    return circles;
}

// Paints in logo units and leaves placing and scaling to the caller's transform. The leaves go
// first so that the circles lie over their lower ends.
void paintLogoMark(QPainter &painter) {
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    painter.setBrush(color(OrvelLogo::leafColor));
    painter.drawPath(leavesPath());
    painter.setBrush(color(OrvelLogo::leafHighlightColor));
    painter.drawPath(leafHighlightPath());
    for (const OrvelLogoCircle &circle : orvelLogoCircles()) {
        const qreal r = circle.radius;
        // The gradient centre is shifted from the circle centre by a share of the radius, and its
        // reach is glossRadius times the diameter, so the gloss looks alike on circles of
        // different size.
        const QPointF focus = circle.center + QPointF(OrvelLogo::glossAlignment.x() * r,
                                                      OrvelLogo::glossAlignment.y() * r);
        QRadialGradient gloss(focus, OrvelLogo::glossRadius * 2 * r);
        for (int i = 0; i < 3; ++i) {
            gloss.setColorAt(OrvelLogo::glossStops[i], color(OrvelLogo::glossColors[i]));
        }
        painter.setBrush(gloss);
        painter.drawEllipse(circle.center, r, r);
    }
    painter.restore();
}

void paintOrvelMark(QPainter &painter, const QRectF &box) {
    const QRectF logo = OrvelLogo::box();
    // The smaller ratio keeps the proportions and fits the whole logo in the box; room left over
    // in the other direction is split evenly by the centring below.
    const qreal scale = std::min(box.width() / logo.width(), box.height() / logo.height());
    // A box without width or height has nothing to show, and a negative one would mirror the logo.
    if (scale <= 0) {
        return;
    }
    painter.save();
    // Painter transforms apply to points in reverse order of these calls: the logo centre moves to
    // the origin, the logo is scaled there, and the result moves to the centre of the box.
    painter.translate(box.center());
    painter.scale(scale, scale);
    painter.translate(-logo.center());
    paintLogoMark(painter);
    painter.restore();
}

void paintOrvelBackdrop(QPainter &painter, const QSizeF &size) {
    // An empty size would also give a null layer image that cannot be painted on.
    if (size.isEmpty()) {
        return;
    }
    // Drawn whole into a layer first, so overlapping circles do not show through each other
    // at the low opacity.
    const qreal dpr = painter.device() ? painter.device()->devicePixelRatioF() : 1.0;
    // The layer is sized in device pixels but drawn on in logical ones once its ratio is set: a
    // 400 by 600 area at ratio 1.5 gets a 600 by 900 image, so the picture stays sharp.
    QImage layer((size * dpr).toSize(), QImage::Format_ARGB32_Premultiplied);
    layer.setDevicePixelRatio(dpr);
    layer.fill(Qt::transparent);
    {
        // The inner block ends this painter before the layer itself is drawn.
        QPainter p(&layer);
        p.setRenderHint(QPainter::Antialiasing);
        // The scale follows the width alone. At a width of 1000 it is about 4.08, so the 240 logo
        // units kept by the clip become 980 wide; they start at x = 160 and would end at 1140, so
        // the picture runs off the right edge.
        const qreal scale = 0.98 * size.width() / 240.0;
        p.translate(0.16 * size.width(), 0.055 * size.height());
        p.scale(scale, scale);
        // Moves the clip's top left corner, (10, 15) in logo units, onto the offset set above.
        p.translate(-10, -15);
        p.setClipRect(QRectF(QPointF(10, 15), QPointF(250, 305)));
        paintLogoMark(p);
    }
    painter.save();
    // Multiplied into the current opacity, so a painter that is already faded stays faded.
    painter.setOpacity(painter.opacity() * OrvelBackdrop::kOpacity);
    painter.drawImage(QPointF(0, 0), layer);
    painter.restore();
}

// Returns the stored picture, drawing it anew only when needed. The draw function is not part of
// the key, so one cache must serve one picture. The reference points at the cache's own pixmap,
// whose content a later call with another size or ratio replaces.
const QPixmap &
detail::OrvelPictureCache::get(const QSize &size, qreal dpr,
                               const std::function<void(QPainter &, const QSize &)> &draw) {
    // The null check covers the first call, when nothing has been drawn yet.
    if (m_size != size || !qFuzzyCompare(m_dpr, dpr) || m_pixmap.isNull()) {
        m_size = size;
        m_dpr = dpr;
        m_pixmap = QPixmap((QSizeF(size) * dpr).toSize());
        m_pixmap.setDevicePixelRatio(dpr);
        // A new pixmap starts with undefined content, so it is cleared before the drawing leaves
        // parts of it untouched.
        m_pixmap.fill(Qt::transparent);
        QPainter p(&m_pixmap);
        draw(p, size);
    }
    return m_pixmap;
}

OrvelMark::OrvelMark(int size, QWidget *parent) : QWidget(parent), m_size(size) {
    setObjectName(QStringLiteral("orvel-mark"));
    orvelMarkDecoration(this);
    setAttribute(Qt::WA_TranslucentBackground);
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    resize(size, size);
}

void OrvelMark::paintEvent(QPaintEvent *) {
    QPainter painter(this);
    // A repaint at an unchanged size and ratio just copies the cached pixmap, without running the
    // paths and gradients again.
    painter.drawPixmap(0, 0, m_cache.get(size(), devicePixelRatioF(), [](QPainter &p, QSize s) {
        paintOrvelMark(p, QRectF(QPointF(0, 0), QSizeF(s)));
    }));
}

OrvelBackdrop::OrvelBackdrop(QWidget *parent) : QWidget(parent) {
    ensureAccessibleFactory();
    setObjectName(QStringLiteral("orvel-backdrop"));
    // Lets clicks through to whatever lies beneath, since the backdrop may cover a large area.
    setAttribute(Qt::WA_TransparentForMouseEvents);
    setAttribute(Qt::WA_TranslucentBackground);
    setFocusPolicy(Qt::NoFocus);
}

void OrvelBackdrop::paintEvent(QPaintEvent *) {
    QPainter painter(this);
    painter.drawPixmap(0, 0, m_cache.get(size(), devicePixelRatioF(), [](QPainter &p, QSize s) {
        paintOrvelBackdrop(p, QSizeF(s));
    }));
}

// Gives a square picture of px logical pixels, so 24 at ratio 1.5 is 36 device pixels. A null icon
// gives a fully transparent picture of the same size, which callers can draw without a check.
QPixmap orvelTintedIcon(const QIcon &icon, int px, const QColor &tint, qreal dpr) {
    QPixmap pixmap(QSize(px, px) * dpr);
    pixmap.setDevicePixelRatio(dpr);
    pixmap.fill(Qt::transparent);
    if (icon.isNull()) {
        return pixmap;
    }
    QPainter p(&pixmap);
    p.setRenderHint(QPainter::SmoothPixmapTransform);
    icon.paint(&p, QRect(0, 0, px, px));
    // SourceIn keeps the coverage already painted and replaces its colour. The icon therefore acts
    // as a mask: its own colours are lost, and a half transparent edge pixel takes half of the
    // tint.
    p.setCompositionMode(QPainter::CompositionMode_SourceIn);
    p.fillRect(QRect(0, 0, px, px), tint);
    return pixmap;
}

// Marked as decoration, so it takes no focus and is hidden from assistive tools; any meaning it
// carries has to be spoken by the widget around it.
detail::OrvelIconView::OrvelIconView(QIcon icon, int px, QColor tint, QWidget *parent)
    : QWidget(parent), m_icon(std::move(icon)), m_px(px), m_tint(tint) {
    orvelMarkDecoration(this);
    setFixedSize(px, px);
    setAttribute(Qt::WA_TranslucentBackground);
}

// The widget's size is fixed by the constructor, so a new icon needs a repaint but no new layout.
void detail::OrvelIconView::setIcon(const QIcon &icon) {
    m_icon = icon;
    update();
}

void detail::OrvelIconView::paintEvent(QPaintEvent *) {
    QPainter p(this);
    p.drawPixmap(0, 0, orvelTintedIcon(m_icon, m_px, m_tint, devicePixelRatioF()));
}

// ---- Buttons ---------------------------------------------------------------------------------

namespace {

// The outlined kind passes a border colour for the idle state and the icon kind passes none but
// asks for a circle; the remaining kinds take the theme's default feedback.
OrvelButtonFeedback feedbackFor(OrvelButtonKind kind) {
    switch (kind) {
    case OrvelButtonKind::outlined:
        return orvelButtonFeedback(orvelColor(OrvelPalette::outline));
    case OrvelButtonKind::icon:
        return orvelButtonFeedback(std::nullopt, OrvelButtonShape::circle);
    default:
        return orvelButtonFeedback();
    }
}

} // namespace

OrvelButton::OrvelButton(OrvelButtonKind kind, const QString &text, QWidget *parent)
    : QPushButton(text, parent), m_kind(kind) {
    _setup();
}

OrvelButton::OrvelButton(OrvelButtonKind kind, const QIcon &icon, const QString &text,
                         QWidget *parent)
    : QPushButton(icon, text, parent), m_kind(kind) {
    _setup();
}

// Shared by both constructors and dependent on m_kind, which they set in their initialiser lists
// before calling it.
void OrvelButton::_setup() {
    ensureAccessibleFactory();
    setAttribute(Qt::WA_TranslucentBackground);
    setCursor(Qt::PointingHandCursor);
    setFocusPolicy(Qt::StrongFocus);
    // Keeps a dialog from turning the button into its default one; Return and Enter on the focused
    // button are handled in keyPressEvent.
    setAutoDefault(false);
    m_feedback = new OrvelFeedbackAnimator(this, feedbackFor(m_kind));
    using M = OrvelMetrics;
    switch (m_kind) {
    case OrvelButtonKind::main:
        setFont(orvelFont(M::mainButtonFontPx, QFont::DemiBold));
        setMinimumHeight(M::mainButtonHeight);
        setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
        break;
    case OrvelButtonKind::filled:
        setFont(orvelFont(M::buttonFontPx, QFont::DemiBold));
        setMinimumHeight(M::filledButtonHeight);
        setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
        break;
    case OrvelButtonKind::outlined:
        setFont(orvelFont(M::buttonFontPx, QFont::Medium));
        setMinimumHeight(M::outlinedButtonHeight);
        setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
        break;
    case OrvelButtonKind::text:
        setFont(orvelFont(M::textButtonFontPx, QFont::DemiBold));
        setMinimumHeight(M::textButtonHeight);
        setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
        break;
    case OrvelButtonKind::icon:
        // The fixed square makes the size hints plain constants for this kind, and no text font is
        // chosen.
        setFixedSize(M::iconButtonSize, M::iconButtonSize);
        m_iconPx = 22;
        break;
    }
}

// An invalid colour brings back the colour of the button's kind. While the button is disabled the
// override has no effect.
void OrvelButton::setForegroundColor(const QColor &c) {
    m_foreground = c;
    update();
}

void OrvelButton::setIconPixelSize(int px) {
    m_iconPx = px;
    // The width hint of the kinds other than icon includes the icon size, so the layout must ask
    // again.
    updateGeometry();
    update();
}

// Text width, icon, gap and side padding added up. A filled button with 100 px of text and a 20 px
// icon asks for 100 + 20 + 8 + 48 = 176 px; the 8 px gap drops out when there is no text.
QSize OrvelButton::sizeHint() const {
    if (m_kind == OrvelButtonKind::icon) {
        return {OrvelMetrics::iconButtonSize, OrvelMetrics::iconButtonSize};
    }
    const QFontMetrics fm(font());
    int width = fm.horizontalAdvance(text());
    if (!icon().isNull()) {
        width += m_iconPx + (text().isEmpty() ? 0 : 8);
    }
    const int padding = m_kind == OrvelButtonKind::text ? 12 : 24;
    return {width + 2 * padding, minimumHeight()};
}

// A square of the minimum height lets a layout squeeze the button below its text width; paintEvent
// then shortens the text with an ellipsis.
QSize OrvelButton::minimumSizeHint() const {
    if (m_kind == OrvelButtonKind::icon) {
        return sizeHint();
    }
    return {minimumHeight(), minimumHeight()};
}

QColor OrvelButton::backgroundColor() const {
    const bool enabled = isEnabled();
    switch (m_kind) {
    case OrvelButtonKind::main:
    case OrvelButtonKind::filled:
        return enabled ? orvelColor(OrvelPalette::accent) : orvelColor(OrvelPalette::text, 0.12);
    // The remaining kinds show what lies behind them, with the feedback overlay painted on top.
    default:
        return Qt::transparent;
    }
}

// The order of the checks sets the priority: the disabled colour first, then the override from
// setForegroundColor, then the colour of the kind.
QColor OrvelButton::foregroundColor() const {
    if (!isEnabled()) {
        return orvelColor(OrvelPalette::text, 0.38);
    }
    if (m_foreground.isValid()) {
        return m_foreground;
    }
    switch (m_kind) {
    case OrvelButtonKind::main:
    case OrvelButtonKind::filled:
        return orvelColor(OrvelPalette::onAccent);
    case OrvelButtonKind::text:
        return orvelColor(OrvelPalette::lightAccent);
    default:
        return orvelColor(OrvelPalette::text);
    }
}

void OrvelButton::paintEvent(QPaintEvent *) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const OrvelBorderSide border = m_feedback->border();
    const auto shapeOf = [this](const QRectF &r, qreal radius) {
        QPainterPath path;
        if (m_kind == OrvelButtonKind::icon) {
            path.addEllipse(r);
        } else {
            // Caps the corner at half the height, which gives a pill at most: a radius of 30 on a
            // button 40 high becomes 20.
            radius = std::min(radius, r.height() / 2);
            path.addRoundedRect(r, radius, radius);
        }
        return path;
    };
    // The fill covers the whole shape and the border is stroked on top of it, so no darker
    // rim shows between the two.
    const qreal inset = border.width / 2.0;
    const QRectF outer = rect();
    const QPainterPath fill = shapeOf(outer, OrvelMetrics::buttonRadius);
    // A pen is centred on its path, so the path moves in by half the border width to keep the
    // stroke inside the widget. With a 2 px border it moves in by 1 and the radius shrinks by 1,
    // which keeps the outer curve the same as that of the fill.
    const QPainterPath shape =
        shapeOf(outer.adjusted(inset, inset, -inset, -inset), OrvelMetrics::buttonRadius - inset);
    p.fillPath(fill, backgroundColor());
    p.fillPath(fill, m_feedback->overlay());
    QColor borderColor = border.color;
    // The animator does not supply the disabled look, so the outline is replaced here with a faint
    // one.
    if (!isEnabled() && m_kind == OrvelButtonKind::outlined) {
        borderColor = orvelColor(OrvelPalette::text, 0.12);
    }
    // A fully transparent border means the present state has none, and the stroke is skipped.
    if (borderColor.alpha() > 0) {
        p.setPen(QPen(borderColor, border.width));
        p.setBrush(Qt::NoBrush);
        p.drawPath(shape);
    }

    // Content: the icon and the text, centred together.
    const QColor fg = foregroundColor();
    const bool hasIcon = !icon().isNull();
    const int gap = hasIcon && !text().isEmpty() ? 8 : 0;
    const QFontMetrics fm(font());
    // Outside the text kind the hint asks for 24 px a side but just 16 are reserved here, so such
    // a button can lose 16 px of its preferred width before the text is shortened.
    const int padding = m_kind == OrvelButtonKind::text ? 12 : 16;
    const int room = width() - 2 * padding - (hasIcon ? m_iconPx + gap : 0);
    // The room can be negative on a very narrow button; it is raised to zero before it is used as
    // a width for the ellipsis.
    const QString shown = fm.horizontalAdvance(text()) <= room
                              ? text()
                              : fm.elidedText(text(), Qt::ElideRight, std::max(0, room));
    const int contentWidth = (hasIcon ? m_iconPx + gap : 0) + fm.horizontalAdvance(shown);
    qreal x = (width() - contentWidth) / 2.0;
    if (hasIcon) {
        const QPixmap pm = orvelTintedIcon(icon(), m_iconPx, fg, devicePixelRatioF());
        // Rounded to whole logical positions so that the icon bitmap is not smeared over
        // neighbouring pixels. The text keeps the unrounded position.
        p.drawPixmap(QPointF(std::round(x), std::round((height() - m_iconPx) / 2.0)), pm);
        x += m_iconPx + gap;
    }
    if (!shown.isEmpty()) {
        p.setPen(fg);
        p.setFont(font());
        p.drawText(QRectF(x, 0, width() - x, height()), Qt::AlignLeft | Qt::AlignVCenter, shown);
    }
}

// Return and Enter press the button through animateClick, which shows it pressed for a moment and
// then clicks. Other keys, Space among them, keep the QPushButton behaviour.
void OrvelButton::keyPressEvent(QKeyEvent *event) {
    if ((event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) &&
        event->modifiers() == Qt::NoModifier) {
        // Repeats of a held key are swallowed, so holding Return clicks once.
        if (!event->isAutoRepeat()) {
            animateClick();
        }
        event->accept();
        return;
    }
    QPushButton::keyPressEvent(event);
}

void OrvelButton::changeEvent(QEvent *event) {
    QPushButton::changeEvent(event);
    if (event->type() == QEvent::EnabledChange) {
        // The cursor and the colours both depend on the enabled state, so the two are brought up
        // to date together.
        setCursor(isEnabled() ? Qt::PointingHandCursor : Qt::ArrowCursor);
        update();
    }
}

OrvelSwitch::OrvelSwitch(QWidget *parent) : QAbstractButton(parent) {
    setCheckable(true);
    setCursor(Qt::PointingHandCursor);
    setFocusPolicy(Qt::StrongFocus);
    setFixedSize(52, 32);
    setAttribute(Qt::WA_TranslucentBackground);
    m_feedback = new OrvelFeedbackAnimator(
        this, orvelButtonFeedback(std::nullopt, OrvelButtonShape::circle));
    m_thumb.setDuration(kOrvelStateAnimationMs);
    m_thumb.setEasingCurve(QEasingCurve::InOutCubic);
    // Gives the animation a current value of 0 from the start, which nextCheckState reads as the
    // thumb position on the first click.
    m_thumb.setStartValue(0.0);
    m_thumb.setEndValue(0.0);
    connect(&m_thumb, &QVariantAnimation::valueChanged, this, [this] { update(); });
}

// Qt calls this when code uses setChecked, but not for a change made inside nextCheckState. Start
// and end are equal, so the thumb jumps to its place; the slide is kept for changes made by the
// user.
void OrvelSwitch::checkStateSet() {
    m_thumb.stop();
    m_thumb.setStartValue(isChecked() ? 1.0 : 0.0);
    m_thumb.setEndValue(isChecked() ? 1.0 : 0.0);
    m_thumb.start();
    update();
}

void OrvelSwitch::nextCheckState() {
    // Read before anything else changes the animation, so a quick second click turns the thumb
    // round where it is: caught at 0.4 on the way to on, it runs from 0.4 back to 0.
    const qreal from = m_thumb.currentValue().toReal();
    QAbstractButton::nextCheckState();
    m_thumb.stop();
    m_thumb.setStartValue(from);
    m_thumb.setEndValue(isChecked() ? 1.0 : 0.0);
    m_thumb.start();
}

void OrvelSwitch::paintEvent(QPaintEvent *) {
    using P = OrvelPalette;
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    // t runs from 0 (off) to 1 (on). When no slide is running it is taken from the checked state
    // itself, so the picture cannot lag behind it.
    const qreal t = m_thumb.state() == QAbstractAnimation::Running ? m_thumb.currentValue().toReal()
                                                                   : (isChecked() ? 1.0 : 0.0);
    p.setOpacity(isEnabled() ? 1.0 : 0.38);
    const QRectF track =
        QRectF(0, 0, 52, 32).translated((width() - 52) / 2.0, (height() - 32) / 2.0);
    const QColor offTrack = orvelColor(P::raisedSurface);
    const QColor onTrack = orvelColor(P::accent);
    p.setPen(Qt::NoPen);
    p.setBrush(orvelLerpColor(offTrack, onTrack, t));
    p.drawRoundedRect(track, 16, 16);
    // The outline belongs to the off state: it fades as t grows and is gone at 1. Its rectangle is
    // moved in by 1 px, half of the 2 px pen, to stay within the track.
    if (t < 1.0) {
        p.setBrush(Qt::NoBrush);
        p.setPen(QPen(orvelColor(P::mutedText, 1.0 - t), 2));
        p.drawRoundedRect(track.adjusted(1, 1, -1, -1), 15, 15);
    }
    // The thumb grows and travels together: radius 8 at x = 16 when off, radius 10 at x = 26
    // halfway, radius 12 at x = 36 when on. Both ends are 16 px from their side of the 52 px
    // track.
    const qreal thumbRadius = 8 + 4 * t;
    const QPointF thumbCenter(track.left() + 16 + 20 * t, track.center().y());
    // The feedback halo follows the thumb and is painted before it, so it tints the track around
    // the thumb but not the thumb itself.
    const QColor overlay = m_feedback->overlay();
    if (overlay.alpha() > 0) {
        p.setPen(Qt::NoPen);
        p.setBrush(overlay);
        p.drawEllipse(thumbCenter, 19, 19);
    }
    p.setPen(Qt::NoPen);
    p.setBrush(orvelLerpColor(orvelColor(P::mutedText), orvelColor(P::lightAccent), t));
    p.drawEllipse(thumbCenter, thumbRadius, thumbRadius);
}

// ---- Tappable surface --------------------------------------------------------------------------

OrvelTapSurface::OrvelTapSurface(QWidget *child, QWidget *parent)
    : QWidget(parent), m_layout(new QVBoxLayout(this)) {
    ensureAccessibleFactory();
    setAttribute(Qt::WA_TranslucentBackground);
    m_layout->setContentsMargins(16, 16, 16, 16);
    m_layout->setSpacing(0);
    // Shown and target values start out equal, so the first call of a setter is compared with what
    // is really on screen.
    m_targetBackground = m_background = orvelColor(OrvelPalette::surface);
    m_targetIdleBorder = m_idleBorder = orvelColor(OrvelPalette::outline);
    m_feedback = new OrvelFeedbackAnimator(this, orvelButtonFeedback(m_idleBorder));
    // Without a tap operation the surface is a plain container; setOnTap turns the feedback on.
    m_feedback->setInteractive(false);
    connect(m_feedback, &OrvelFeedbackAnimator::activeChanged, this,
            &OrvelTapSurface::activeChanged);
    // The animation value is a blend fraction from 0 to 1, not a colour; _applyStyle turns it into
    // the background, border and shape of that moment.
    m_styleAnimation.setStartValue(0.0);
    m_styleAnimation.setEndValue(1.0);
    m_styleAnimation.setDuration(kOrvelStateAnimationMs);
    m_styleAnimation.setEasingCurve(QEasingCurve::InOutCubic);
    connect(&m_styleAnimation, &QVariantAnimation::valueChanged, this,
            [this](const QVariant &v) { _applyStyle(v.toReal()); });
    setFocusPolicy(Qt::NoFocus);
    setChild(child);
}

// Sets the look at fraction t between the m_from and m_target values and passes the border on to
// the feedback. A radius going from 8 to 20 is 11 at t = 0.25.
void OrvelTapSurface::_applyStyle(qreal t) {
    {
        m_background = orvelLerpColor(m_fromBackground, m_targetBackground, t);
        m_idleBorder = orvelLerpColor(m_fromIdleBorder, m_targetIdleBorder, t);
        m_shapeShown.radius = m_fromShape.radius + (m_targetShape.radius - m_fromShape.radius) * t;
        // A circle and a rectangle have no state in between, so the shape switches halfway.
        m_shapeShown.circle = t < 0.5 ? m_fromShape.circle : m_targetShape.circle;
        OrvelButtonFeedback fb = m_feedback->feedback();
        fb.idleBorder = m_idleBorder;
        // The border is already blended step by step here, so the feedback gets no animation time
        // of its own that would trail behind each step.
        fb.animationMs = 0;
        m_feedback->setFeedback(fb);
        update();
    }
}

void OrvelTapSurface::setChild(QWidget *child) {
    // Needed for more than speed: without it, setting the same child again would schedule that
    // child for deletion.
    if (m_child == child) {
        return;
    }
    if (m_child) {
        m_layout->removeWidget(m_child);
        // Deletion waits for the event loop, so a child can be replaced from within one of its own
        // event handlers.
        m_child->deleteLater();
    }
    m_child = child;
    if (child) {
        // The layout makes this surface the child's parent, so the surface owns it from here on.
        m_layout->addWidget(child);
    }
}

// An empty function turns the surface back into a plain container: focus policy, cursor and
// feedback follow whether there is an operation.
void OrvelTapSurface::setOnTap(std::function<void()> onTap) {
    m_onTap = std::move(onTap);
    const bool can = bool(m_onTap);
    setFocusPolicy(can ? Qt::StrongFocus : Qt::NoFocus);
    setCursor(can ? Qt::PointingHandCursor : Qt::ArrowCursor);
    // Changing the focus policy does not take away focus already held, so it is dropped here;
    // otherwise the keyboard would stay on something that no longer reacts.
    if (!can && hasFocus()) {
        clearFocus();
    }
    m_feedback->setInteractive(can);
}

QMargins OrvelTapSurface::padding() const {
    return m_layout->contentsMargins();
}

void OrvelTapSurface::setPadding(const QMargins &padding) {
    m_layout->setContentsMargins(padding);
}

void OrvelTapSurface::setBackgroundColor(const QColor &c) {
    // Compared with the target, not with the colour on screen, so repeating a call while the
    // change animates does not start it over. The border and shape setters work the same way.
    if (c == m_targetBackground) {
        return;
    }
    m_targetBackground = c;
    _styleChanged();
}

void OrvelTapSurface::setIdleBorderColor(const QColor &c) {
    if (c == m_targetIdleBorder) {
        return;
    }
    m_targetIdleBorder = c;
    _styleChanged();
}

void OrvelTapSurface::setShape(Shape shape) {
    if (shape == m_targetShape) {
        return;
    }
    m_targetShape = shape;
    _styleChanged();
}

// Starts from what is shown now, not from the old target, so a change in mid-animation carries on
// without a jump. Several setters called in a row are safe to combine, because each keeps the
// targets set by the others.
void OrvelTapSurface::_styleChanged() {
    m_fromBackground = m_background;
    m_fromIdleBorder = m_idleBorder;
    m_fromShape = m_shapeShown;
    m_styleAnimation.stop();
    if (!isVisible()) {
        // Nothing was shown yet to animate from.
        _applyStyle(1.0);
        return;
    }
    m_styleAnimation.start();
}

// For a circle, takes the largest one that fits, centred: in an area of 100 by 60 it is 60 wide
// and runs from x = 20 to 80. Otherwise the radius is capped at half the shorter side.
QPainterPath OrvelTapSurface::_shapePath(const QRectF &r, qreal radius) const {
    QPainterPath path;
    if (m_shapeShown.circle) {
        const qreal side = std::min(r.width(), r.height());
        path.addEllipse(QRectF(r.center() - QPointF(side / 2, side / 2), QSizeF(side, side)));
    } else {
        const qreal rr = std::min({radius, r.width() / 2, r.height() / 2});
        path.addRoundedRect(r, rr, rr);
    }
    return path;
}

void OrvelTapSurface::paintEvent(QPaintEvent *) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const OrvelBorderSide border = m_feedback->border();
    const qreal inset = border.width / 2.0;
    const QRectF r = QRectF(rect()).adjusted(inset, inset, -inset, -inset);
    const QPainterPath shape = _shapePath(r, m_shapeShown.radius - inset);
    const QPainterPath fill = _shapePath(QRectF(rect()), m_shapeShown.radius);
    // Limits the painting of the surface to its outline. Child widgets paint themselves and are
    // not cut by it.
    p.setClipPath(fill);
    p.fillPath(fill, m_background);
    p.fillPath(fill, m_feedback->overlay());
    if (border.color.alpha() > 0 && border.width > 0) {
        p.setPen(QPen(border.color, border.width));
        p.setBrush(Qt::NoBrush);
        p.drawPath(shape);
    }
}

void OrvelTapSurface::mousePressEvent(QMouseEvent *event) {
    if (tappable() && event->button() == Qt::LeftButton) {
        // Arms the tap, which happens on release. Presses that are not taken go to QWidget, which
        // leaves them for the parent.
        m_pressInside = true;
        event->accept();
        return;
    }
    QWidget::mousePressEvent(event);
}

// After a press Qt sends the release here even when the pointer has left the surface, so moving
// away before letting go cancels the tap.
void OrvelTapSurface::mouseReleaseEvent(QMouseEvent *event) {
    if (event->button() == Qt::LeftButton && m_pressInside) {
        // Cleared before _tap runs, since the operation can change this surface or start new event
        // handling.
        m_pressInside = false;
        if (rect().contains(event->position().toPoint())) {
            _tap();
        }
        event->accept();
        return;
    }
    QWidget::mouseReleaseEvent(event);
}

// Return and Enter act on the press, Space on the release, as push buttons commonly do. Keys with
// a modifier are left to QWidget.
void OrvelTapSurface::keyPressEvent(QKeyEvent *event) {
    if (tappable() && event->modifiers() == Qt::NoModifier) {
        switch (event->key()) {
        case Qt::Key_Return:
        case Qt::Key_Enter:
            if (!event->isAutoRepeat()) {
                _tap();
            }
            event->accept();
            return;
        case Qt::Key_Space:
            m_spaceDown = true;
            event->accept();
            return;
        default:
            break;
        }
    }
    QWidget::keyPressEvent(event);
}

void OrvelTapSurface::keyReleaseEvent(QKeyEvent *event) {
    // A release counts only if the press was seen here, so Space held while the focus moved in
    // does not tap. Releases made by key repeat are skipped until the real one.
    if (event->key() == Qt::Key_Space && m_spaceDown && !event->isAutoRepeat()) {
        m_spaceDown = false;
        _tap();
        event->accept();
        return;
    }
    QWidget::keyReleaseEvent(event);
}

void OrvelTapSurface::changeEvent(QEvent *event) {
    QWidget::changeEvent(event);
    // Forgets a press in progress, so a surface disabled and enabled again before the release does
    // not tap on it.
    if (event->type() == QEvent::EnabledChange && !isEnabled()) {
        m_pressInside = false;
        m_spaceDown = false;
    }
}

// No value means a plain button; true or false makes the surface speak as a radio button that is
// chosen or not.
void OrvelTapSurface::setChoiceState(std::optional<bool> checked) {
    if (checked == m_choice) {
        return;
    }
    m_choice = checked;
    QAccessible::State changed;
    // These flags name the states that changed, not their new values, so both are true even when
    // the choice is cleared. The new values are read through the accessible's state().
    changed.checked = true;
    changed.checkable = true;
    QAccessibleStateChangeEvent event(this, changed);
    QAccessible::updateAccessibility(&event);
}

// The common end of mouse, keyboard and accessibility taps, so the check for a disabled surface or
// a missing operation is made here.
void OrvelTapSurface::_tap() {
    if (!isEnabled() || !m_onTap) {
        return;
    }
    // The operation may replace or drop this surface's tap operation.
    const std::function<void()> onTap = m_onTap;
    // The operation was copied before the signal, so a slot that replaces it affects the next tap
    // and not this one.
    emit tapped();
    onTap();
}

// ---- Accessibility ---------------------------------------------------------------------------

class OrvelTapSurfaceAccessible : public QAccessibleWidget {
public:
    explicit OrvelTapSurfaceAccessible(QWidget *w) : QAccessibleWidget(w, QAccessible::Button) {}

    // Worked out on each query, because setChoiceState can change the role while this interface
    // lives on.
    QAccessible::Role role() const override {
        return surface()->choiceState() ? QAccessible::RadioButton : QAccessible::Button;
    }
    QAccessible::State state() const override {
        QAccessible::State s = QAccessibleWidget::state();
        // A surface that cannot be tapped is reported as disabled, even if the widget itself is
        // enabled.
        if (!surface()->tappable()) {
            s.disabled = true;
        }
        if (const std::optional<bool> choice = surface()->choiceState()) {
            s.checkable = true;
            s.checked = *choice;
        }
        return s;
    }
    QStringList actionNames() const override {
        QStringList names = QAccessibleWidget::actionNames();
        if (surface()->tappable() && surface()->isEnabled()) {
            // Action names are given in order of preference, so the press goes to the front.
            names.prepend(pressAction());
        }
        return names;
    }
    void doAction(const QString &name) override {
        // Goes through _tap, so an assistive tool gets the same checks, signal and operation as a
        // mouse click.
        if (name == pressAction()) {
            surface()->_tap();
            return;
        }
        QAccessibleWidget::doAction(name);
    }

private:
    // The cast relies on the factory, which makes this interface just for the class name
    // orvel::OrvelTapSurface.
    OrvelTapSurface *surface() const { return static_cast<OrvelTapSurface *>(widget()); }
};

namespace {

// Stands for widgets that should not be read out: it has no role, reports itself as invisible and
// returns an empty string for each kind of text, the accessible name included.
class OrvelBackdropAccessible : public QAccessibleWidget {
public:
    explicit OrvelBackdropAccessible(QWidget *w) : QAccessibleWidget(w, QAccessible::NoRole) {}
    QAccessible::State state() const override {
        QAccessible::State s = QAccessibleWidget::state();
        s.invisible = true;
        return s;
    }
    QString text(QAccessible::Text) const override { return {}; }
};

// Returning null tells Qt to go on looking for another interface. Qt takes over the interfaces
// created here.
QAccessibleInterface *orvelAccessibleFactory(const QString &className, QObject *object) {
    // Qt also asks about objects that are not widgets; they are turned away before the cast below.
    if (!object || !object->isWidgetType()) {
        return nullptr;
    }
    auto *w = static_cast<QWidget *>(object);
    // The icons a text field shows beside its text (not its buttons, which take the focus).
    const bool fieldIcon =
        className == QLatin1String("QLineEditIconButton") && !(w->focusPolicy() & Qt::TabFocus);
    // Checked before the class names, so a tap surface marked as decoration is hidden instead of
    // being offered as a button.
    if (fieldIcon || orvelIsDecoration(w)) {
        return new OrvelBackdropAccessible(w);
    }
    if (className == QLatin1String("orvel::OrvelTapSurface")) {
        return new OrvelTapSurfaceAccessible(w);
    }
    if (className == QLatin1String("orvel::OrvelBackdrop")) {
        return new OrvelBackdropAccessible(w);
    }
    return nullptr;
}

// The static local makes the installation happen once, however many widgets call this. Qt keeps an
// interface it has made for an object, so the call has to come before the first request for that
// widget.
void ensureAccessibleFactory() {
    static const bool installed = [] {
        QAccessible::installFactory(orvelAccessibleFactory);
        return true;
    }();
    (void)installed;
}

} // namespace

// ---- Drop-down feedback -----------------------------------------------------------------------

void orvelApplyInputDecoration(QWidget *field, const OrvelInputDecoration &d) {
    // Writes a border as style sheet text: width 2 in opaque red becomes "2px solid rgba(255, 0,
    // 0, 255)".
    const auto side = [](const OrvelBorderSide &s) {
        const QColor c = s.color;
        return QStringLiteral("%1px solid rgba(%2, %3, %4, %5)")
            .arg(s.width)
            .arg(c.red())
            .arg(c.green())
            .arg(c.blue())
            .arg(c.alpha());
    };
    const auto padding = [](const OrvelBorderSide &s) {
        // Border and padding add up to 16 px at the sides, so the text does not shift when the
        // border changes: 1 + 15 or 2 + 14.
        return QStringLiteral("0px %1px").arg(16 - s.width);
    };
    // The field's own sheet wins over the application's, so both states are spelled out.
    const QString cls = QString::fromLatin1(field->metaObject()->className());
    // The arg calls fill the lowest open numbers first: the selector (in both rules) and the first
    // border, then the radius, then the last three, so their order must match the text. A class
    // name with a namespace cannot stand in a selector as written; "*" takes its place and also
    // matches the field's child widgets.
    const QString sheet =
        QStringLiteral("%1 { border: %2; border-radius: %3px; padding: %4; }"
                       " %1:focus { border: %5; padding: %6; }")
            .arg(cls.contains(QLatin1Char(':')) ? QStringLiteral("*") : cls, side(d.enabledBorder))
            .arg(d.radius)
            .arg(padding(d.enabledBorder), side(d.focusedBorder), padding(d.focusedBorder));
    field->setStyleSheet(sheet);
}

// The builder receives the resting decoration and returns the field. If it returns null the
// wrapper stays empty, with no filter installed.
OrvelDropdownFeedback::OrvelDropdownFeedback(const Builder &builder, QWidget *parent)
    : QWidget(parent) {
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    m_field = builder(decoration());
    if (!m_field) {
        return;
    }
    layout->addWidget(m_field);
    // Without these two attributes the field would get no hover events and no touch events of its
    // own, and the filter below depends on both.
    m_field->setAttribute(Qt::WA_Hover);
    m_field->setAttribute(Qt::WA_AcceptTouchEvents);
    m_field->installEventFilter(this);
    if (auto *combo = qobject_cast<QComboBox *>(m_field)) {
        // The popup takes the mouse from the field, so the release arrives there.
        m_popup = combo->view()->window();
        m_popup->installEventFilter(this);
    }
    orvelApplyInputDecoration(m_field, decoration());
}

// Activity is passed on as the hovered state. Both borders are the same, so taking the focus does
// not change the look by itself.
OrvelInputDecoration OrvelDropdownFeedback::decoration() const {
    OrvelInteractionStates states;
    states.hovered = active();
    const OrvelBorderSide side = orvelInteractionBorder(states, orvelColor(OrvelPalette::outline));
    return {OrvelMetrics::inputRadius, side, side};
}

// Follows hover and the pointers held down on the field. Apart from touch, events are only watched
// and go on to the field.
bool OrvelDropdownFeedback::eventFilter(QObject *watched, QEvent *event) {
    if (watched == m_popup) {
        if (event->type() == QEvent::Hide) {
            // The popup took every pointer that went down on the field with it.
            m_primaryTouch = -1;
            // The hover is asked for afresh, since the pointer may have left the field while the
            // popup held the mouse.
            _update(m_field->underMouse(), {});
        }
        return false;
    }
    if (watched != m_field) {
        return false;
    }
    // Changes are made on copies and handed to _update, which compares the activity before and
    // after.
    QSet<int> pointers = m_pointers;
    bool hovered = m_hovered;
    switch (event->type()) {
    case QEvent::Enter:
    case QEvent::HoverEnter:
        hovered = true;
        break;
    case QEvent::Leave:
    case QEvent::HoverLeave:
        hovered = false;
        break;
    case QEvent::MouseButtonPress:
    case QEvent::MouseButtonDblClick:
        pointers.insert(kMousePointer);
        break;
    case QEvent::MouseButtonRelease:
        // On a release, buttons() lists those still held, so the mouse counts as down until the
        // last button is up.
        if (static_cast<QMouseEvent *>(event)->buttons() == Qt::NoButton) {
            pointers.remove(kMousePointer);
        }
        break;
    case QEvent::TouchBegin:
    case QEvent::TouchUpdate:
    case QEvent::TouchEnd: {
        // Taking the touch sequence is the only way to hear of every finger; the first finger
        // is handed on to the field as the mouse, so that it still opens and chooses.
        auto *touch = static_cast<QTouchEvent *>(event);
        for (const QEventPoint &point : touch->points()) {
            if (point.state() == QEventPoint::Pressed) {
                pointers.insert(point.id());
                // The first finger down becomes the one that plays the mouse; others count as
                // pointers but send nothing to the field.
                if (m_primaryTouch < 0) {
                    m_primaryTouch = point.id();
                    // This comes back into this filter as a mouse press and adds kMousePointer to
                    // m_pointers. The _update after the loop puts the touch set in its place: from
                    // an empty set, a first finger with id 5 ends as {5}.
                    _sendMouse(QEvent::MouseButtonPress, point);
                }
            } else if (point.state() == QEventPoint::Released) {
                pointers.remove(point.id());
                if (point.id() == m_primaryTouch) {
                    m_primaryTouch = -1;
                    _sendMouse(QEvent::MouseButtonRelease, point);
                }
            }
        }
        // Takes the member and not the local copy, because the mouse events sent above may have
        // changed the hover in the meantime.
        _update(m_hovered, pointers);
        event->accept();
        // Having taken the touch also keeps Qt from making its own mouse events from it, which
        // would press the field a second time.
        return true;
    }
    case QEvent::TouchCancel: {
        auto *touch = static_cast<QTouchEvent *>(event);
        for (const QEventPoint &point : touch->points()) {
            pointers.remove(point.id());
        }
        // A cancel may come without naming any points; then every pointer is dropped, as no
        // release will follow.
        if (touch->points().isEmpty()) {
            pointers.clear();
        }
        m_primaryTouch = -1;
        pointers.remove(kMousePointer);
        _update(m_hovered, pointers);
        event->accept();
        return true;
    }
    case QEvent::Hide:
        // A hidden field gets no further leave or release, so its state is reset here.
        hovered = false;
        pointers.clear();
        break;
    default:
        return false;
    }
    _update(hovered, pointers);
    return false;
}

void OrvelDropdownFeedback::_sendMouse(QEvent::Type type, const QEventPoint &point) {
    // The buttons held after the event: left for a press, none for a release. The release branch
    // of the filter relies on this to remove kMousePointer.
    const Qt::MouseButtons buttons =
        type == QEvent::MouseButtonPress ? Qt::LeftButton : Qt::NoButton;
    QMouseEvent mouse(type, point.position(), point.globalPosition(), Qt::LeftButton, buttons,
                      Qt::NoModifier);
    // Delivered at once, before the call returns, which is why an event on the stack is enough.
    QCoreApplication::sendEvent(m_field, &mouse);
}

// Restyles and signals only when the activity flips. A second finger on a field that is already
// active changes the set but not the style sheet.
void OrvelDropdownFeedback::_update(bool hovered, QSet<int> pointers) {
    const bool wasActive = active();
    m_hovered = hovered;
    m_pointers = std::move(pointers);
    if (active() != wasActive && m_field) {
        const OrvelInputDecoration d = decoration();
        orvelApplyInputDecoration(m_field, d);
        emit decorationChanged(d);
    }
}

// ---- Layout pieces ----------------------------------------------------------------------------

OrvelPanel::OrvelPanel(QWidget *parent) : QFrame(parent), m_layout(new QVBoxLayout(this)) {
    setAttribute(Qt::WA_TranslucentBackground);
    m_layout->setContentsMargins(kPadding, kPadding, kPadding, kPadding);
    m_layout->setSpacing(12);
}

void OrvelPanel::paintEvent(QPaintEvent *) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    // The half pixel puts the centre of the 1 px pen on pixel centres, so the line is sharp and
    // stays inside the widget. The radius below shrinks by the same half, which leaves kRadius at
    // the outer edge.
    const QRectF r = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
    p.setPen(QPen(orvelColor(OrvelPalette::outline), 1));
    p.setBrush(orvelColor(OrvelPalette::surface));
    p.drawRoundedRect(r, kRadius - 0.5, kRadius - 0.5);
}

OrvelHeading::OrvelHeading(const QString &text, QWidget *parent) : QLabel(text, parent) {
    QFont f = orvelFont(OrvelMetrics::headlineSmallFontPx, QFont::DemiBold);
    // Negative spacing draws the letters 0.6 px closer together.
    f.setLetterSpacing(QFont::AbsoluteSpacing, -0.6);
    setFont(f);
    QPalette pal = palette();
    pal.setColor(QPalette::WindowText, orvelColor(OrvelPalette::text));
    setPalette(pal);
    // The space below is part of the label itself, so layouts holding a heading need not add it.
    setContentsMargins(0, 0, 0, kSpaceBelow);
    setWordWrap(true);
}

OrvelLabel::OrvelLabel(const QIcon &icon, const QString &text, QWidget *parent)
    : OrvelLabel(icon, new QLabel(text), parent) {
    m_text->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    // The constructor that takes a ready label sets no accessible name; its caller or a later
    // setText has to give one.
    setAccessibleName(text);
}

OrvelLabel::OrvelLabel(const QIcon &icon, QLabel *textLabel, QWidget *parent)
    : QWidget(parent),
      m_icon(new detail::OrvelIconView(icon, 18, orvelColor(OrvelPalette::lightAccent), this)),
      m_text(textLabel) {
    // Takes ownership of the label, which must not be null. Its font and text colour are replaced
    // below, so styling done beforehand is partly lost.
    m_text->setParent(this);
    auto *row = new QHBoxLayout(this);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(10);
    m_text->setFont(orvelFont(OrvelMetrics::bodyFontPx, QFont::DemiBold));
    QPalette pal = m_text->palette();
    pal.setColor(QPalette::WindowText, orvelColor(OrvelPalette::text));
    m_text->setPalette(pal);
    row->addWidget(m_icon, 0, Qt::AlignVCenter);
    row->addWidget(m_text, 1);
}

QString OrvelLabel::text() const {
    return m_text->text();
}

// Keeps the visible and the spoken text the same; changing the inner label directly would leave
// the old name behind.
void OrvelLabel::setText(const QString &text) {
    m_text->setText(text);
    setAccessibleName(text);
}

namespace {
// Keeps the drawing operation instead of a bitmap, so the icon is drawn sharply at each size asked
// for. The operation works on a grid of 24 by 24 units.
class LineIconEngine : public QIconEngine {
public:
    LineIconEngine(std::function<void(QPainter &)> draw, QColor color, qreal stroke)
        : m_draw(std::move(draw)), m_color(color), m_stroke(stroke) {}

    void paint(QPainter *painter, const QRect &rect, QIcon::Mode mode, QIcon::State) override {
        painter->save();
        painter->setRenderHint(QPainter::Antialiasing);
        painter->translate(rect.topLeft());
        // The stroke scales with the drawing: width 2 becomes 4 px in a 48 px icon. A rectangle
        // that is not square stretches the icon.
        painter->scale(rect.width() / 24.0, rect.height() / 24.0);
        QColor color = m_color;
        if (mode == QIcon::Disabled) {
            // Fades relative to the icon's own alpha: 0.5 becomes 0.19.
            color.setAlphaF(color.alphaF() * 0.38f);
        }
        painter->setPen(QPen(color, m_stroke, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
        painter->setBrush(Qt::NoBrush);
        // The operation finds the pen set and no brush; whatever it changes on the painter is
        // undone by the restore.
        m_draw(*painter);
        painter->restore();
    }
    QPixmap pixmap(const QSize &size, QIcon::Mode mode, QIcon::State state) override {
        return scaledPixmap(size, mode, state, 1.0);
    }
    QPixmap scaledPixmap(const QSize &size, QIcon::Mode mode, QIcon::State state,
                         qreal scale) override {
        QPixmap pm(size * scale);
        pm.fill(Qt::transparent);
        {
            QPainter p(&pm);
            paint(&p, QRect(QPoint(), size * scale), mode, state);
        }
        // Set after painting, so the drawing above works in device pixels: size 24 at scale 2
        // fills 48 by 48.
        pm.setDevicePixelRatio(scale);
        return pm;
    }
    // QIcon uses this when a shared icon has to be copied, so a new field of the engine must be
    // passed on here too.
    QIconEngine *clone() const override { return new LineIconEngine(m_draw, m_color, m_stroke); }

private:
    std::function<void(QPainter &)> m_draw;
    QColor m_color;
    qreal m_stroke;
};
} // namespace

QIcon orvelLineIcon(std::function<void(QPainter &)> draw, QColor color, qreal stroke) {
    // The QIcon takes ownership of the engine.
    return QIcon(new LineIconEngine(std::move(draw), color, stroke));
}

// At least one line is shown, whatever limit is passed in; _elide relies on that.
OrvelClampedLabel::OrvelClampedLabel(int maxLines, QWidget *parent)
    : QLabel(parent), m_maxLines(std::max(1, maxLines)) {
    // Plain text keeps a name containing "<" from being read as markup. Wrapping is off because
    // _elide puts in the line breaks itself.
    setTextFormat(Qt::PlainText);
    setWordWrap(false);
    setMinimumWidth(0);
    // The text width is ignored by the layout, so a long name cannot widen the page; the label
    // takes the width it is given and shortens the text to it.
    setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
}

void OrvelClampedLabel::setFullText(const QString &text) {
    // The full text is kept apart because text() holds the shortened form, from which a wider
    // label could not recover the rest.
    m_full = text;
    setToolTip(text);
    _elide();
}

void OrvelClampedLabel::resizeEvent(QResizeEvent *event) {
    QLabel::resizeEvent(event);
    _elide();
}

void OrvelClampedLabel::_elide() {
    // Names come from the service: their own line breaks would defeat the line limit.
    QString full = m_full;
    full.replace(QLatin1Char('\n'), QLatin1Char(' ')).replace(QLatin1Char('\r'), QLatin1Char(' '));
    // Before the first layout the label may have no width; 1 keeps the line width valid.
    const int width = std::max(1, contentsRect().width());
    const QFontMetrics metrics(font());
    QStringList lines;
    QTextLayout layout(full, font());
    QTextOption option;
    option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    layout.setTextOption(option);
    layout.beginLayout();
    // Lays the text out line by line and stops when the text is used up or the limit is reached.
    for (QTextLine line = layout.createLine(); line.isValid(); line = layout.createLine()) {
        line.setLineWidth(width);
        if (int(lines.size()) == m_maxLines - 1) {
            // The last permitted line gets all the remaining text, not just its own part, and that
            // is what brings up the ellipsis. With a limit of 2 and text for three lines, line one
            // is kept whole and line two is shortened; if the rest fits, it stays as it is.
            lines << metrics.elidedText(full.mid(line.textStart()), Qt::ElideRight, width);
            break;
        }
        QString part = full.mid(line.textStart(), line.textLength());
        // A wrapped line still carries the space it was broken at.
        while (!part.isEmpty() && part.back().isSpace()) {
            part.chop(1);
        }
        lines << part;
    }
    layout.endLayout();
    const QString shown = lines.join(QLatin1Char('\n'));
    // Setting the text asks for a new layout, which can resize the label and lead back here;
    // skipping equal text ends that circle.
    if (shown != text()) {
        setText(shown);
    }
}

// ---- Drop-down
// ------------------------------------------------------------------------------------

OrvelComboBox::OrvelComboBox(QWidget *parent) : QComboBox(parent) {
    ensureAccessibleFactory();
    // Unlike the usual combo box policy, this one does not let the wheel give the field the focus.
    setFocusPolicy(Qt::StrongFocus);
}

// Turning the wheel over the field must not change its choice while the user is scrolling.
void OrvelComboBox::wheelEvent(QWheelEvent *event) {
    // Passed on to the scrolling page around it.
    event->ignore();
}

// ---- Accessibility helpers --------------------------------------------------------------------

void orvelSetControl(QWidget *widget, const QString &id, const QString &name) {
    ensureAccessibleFactory();
    widget->setObjectName(id);
    widget->setAccessibleName(name);
}

void orvelSetSpoken(QWidget *widget, const QString &name, const QString &description) {
    widget->setAccessibleName(name);
    widget->setAccessibleDescription(description);
}

// The mark is a dynamic property, so it works on any widget without a class of its own. It has to
// be set before Qt first asks for the widget's interface, since the factory reads it at that
// moment.
void orvelMarkDecoration(QWidget *widget) {
    ensureAccessibleFactory();
    widget->setProperty("orvelDecoration", true);
    widget->setFocusPolicy(Qt::NoFocus);
}

// Null and widgets that were never marked both give false, because a missing property converts to
// false.
bool orvelIsDecoration(const QWidget *widget) {
    return widget && widget->property("orvelDecoration").toBool();
}

QScrollArea *orvelScrollArea(QWidget *parent) {
    auto *scroll = new QScrollArea(parent);
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    // The content is resized to the width of the viewport, so pages scroll up and down and have to
    // fit their width.
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    scroll->setFocusPolicy(Qt::NoFocus);
    // The second rule reaches the content widget directly inside the viewport and no deeper, so
    // the panels and fields on the page keep their own backgrounds while what lies behind the area
    // shows through.
    scroll->setStyleSheet(
        QStringLiteral("QScrollArea { background: transparent; }"
                       "QScrollArea > QWidget > QWidget { background: transparent; }"));
    scroll->viewport()->setAutoFillBackground(false);
    return scroll;
}

QIcon orvelCloseIcon(QColor color) {
    return orvelLineIcon(
        [](QPainter &p) {
            // On the 24 unit grid the cross runs from 7 to 17, which leaves 7 units free on each
            // side.
            p.drawLine(QPointF(7, 7), QPointF(17, 17));
            p.drawLine(QPointF(17, 7), QPointF(7, 17));
        },
        color);
}

// Returns rich text in which words with a slash do not wrap: "Open a/b now" becomes "Open
// <nobr>a/b</nobr> now". The label showing it must read it as rich text.
QString orvelUnbrokenAddresses(const QString &text) {
    QString out;
    // Two spaces in a row give an empty word here, and the loop puts both spaces back.
    const QStringList words = text.split(QLatin1Char(' '));
    for (qsizetype i = 0; i < words.size(); ++i) {
        if (i > 0) {
            out += QLatin1Char(' ');
        }
        // Escaped before the tags are added, so "&" and "<" in the text show as written while the
        // tags still work.
        const QString escaped = words[i].toHtmlEscaped();
        out += words[i].contains(QLatin1Char('/'))
                   ? QStringLiteral("<nobr>") + escaped + QStringLiteral("</nobr>")
                   : escaped;
    }
    return out;
}

} // namespace orvel
