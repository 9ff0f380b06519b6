/*
 * Turns the colour and size constants of the theme header into what Qt draws with: a palette, a
 * style sheet, a font and a style on top of Fusion. The sheet is a template whose `@name` marks
 * are filled in from the same constants the palette uses, so both agree on a colour. The style
 * paints check marks, radio marks and chevrons itself and hands other elements to Fusion. Picking
 * the font family needs a running application, and the picked name is kept for the rest of the
 * process.
 */
#include "client/screens/theme.h"

#include <QApplication>
#include <QFontDatabase>
#include <QPainter>
#include <QPainterPath>
#include <QStyle>
#include <QStyleFactory>
#include <QStyleOption>
#include <QWidget>

// Resources of a static library are registered by hand.
static void initThemeResources() {
    // The macro declares a function and cannot be used inside a namespace, which is why this
    // helper stands outside `orvel`. The style sheet points at a `:/` resource path, so the
    // callers run this before they build the sheet.
    Q_INIT_RESOURCE(theme);
}

namespace orvel {

namespace {

// Writes a colour in style sheet syntax. The opacity is multiplied with the colour's own alpha,
// unlike `orvelColor`, which replaces it. An opaque result is written as hex; `css(P::text, 0.38)`
// gives alpha 0.38 * 255 = 96.9, rounded to 97, so `rgba(245, 240, 243, 97)`.
QString css(QRgb argb, qreal opacity = 1.0) {
    // `fromRgba` keeps the alpha byte; building a QColor straight from a QRgb would drop it.
    const QColor c = QColor::fromRgba(argb);
    const int alpha = qRound(c.alphaF() * opacity * 255.0);
    if (alpha >= 255) {
        return c.name(QColor::HexRgb);
    }
    return QStringLiteral("rgba(%1, %2, %3, %4)")
        .arg(c.red())
        .arg(c.green())
        .arg(c.blue())
        .arg(alpha);
}

// Fills in the template below by plain text replacement. A new `@name` in the template also needs
// a row in `values`, or it stays in the sheet as it is written.
QString buildStyleSheet() {
    using P = OrvelPalette;
    using M = OrvelMetrics;
    // The focus rules for line edits and combo boxes trade padding for border: 1 + 15 pixels at
    // rest and 2 + 14 with focus, 16 both times, so the text does not move sideways when the
    // border thickens. Change the two numbers together.
    QString s = QStringLiteral(R"(
QMainWindow, QDialog { background-color: @page; }

QToolTip {
    background-color: @surface; color: @text; border: 1px solid @outline;
    border-radius: 8px; padding: 5px 8px; font-size: 12px;
}

/* Qt's own notification bubble (where the desktop has no notification service) keeps its light
   background: its text must stay dark. */
QBalloonTip QLabel { color: #141014; }

QFrame[orvelRole="card"] { background-color: @surface; border: none; border-radius: @cardRadius; }
QFrame[orvelRole="dialog"] { background-color: @surface; border: none; border-radius: @dialogRadius; }
QLabel[orvelRole="dialogTitle"] { color: @text; font-size: @dialogTitlePx; font-weight: 600; }
QLabel[orvelRole="dialogContent"] { color: @muted; font-size: @dialogContentPx; }
QFrame[orvelRole="snackBar"] {
    background-color: @surface; border: 1px solid @outline; border-radius: 12px;
}
QFrame[orvelRole="snackBar"] QLabel { color: @text; }
QFrame[orvelRole="snackBarError"] {
    background-color: @surface; border: 1px solid @error; border-left: 4px solid @error;
    border-radius: 12px;
}
QFrame[orvelRole="snackBarError"] QLabel { color: @text; }
QFrame[orvelRole="sheet"] {
    background-color: @page; border: 1px solid @outlineVariant; border-bottom: none;
    border-top-left-radius: @cardRadius; border-top-right-radius: @cardRadius;
}
QWidget[orvelRole="appBar"] { background: transparent; border: none; }
QLabel[orvelRole="appBarTitle"] { color: @text; font-size: 20px; font-weight: 600; }
QWidget[orvelRole="navigationBar"] { background-color: @page; }
QLabel[orvelRole="fieldLabel"] { color: @muted; }
QLabel[orvelRole="muted"] { color: @muted; }
QLabel[orvelRole="error"] { color: @error; }

QLineEdit {
    background-color: @surface; color: @text; border: 1px solid @outline;
    border-radius: @inputRadius; padding: 0px 15px; min-height: 46px;
    selection-background-color: @accent; selection-color: #ffffff;
}
QLineEdit:focus { border: 2px solid @accent; padding: 0px 14px; }
QLineEdit:disabled { color: @disabledText; }

QComboBox {
    background-color: @surface; color: @text; border: 1px solid @outline;
    border-radius: @inputRadius; padding: 0px 15px; min-height: 46px;
}
QComboBox:focus { border: 2px solid @accent; padding: 0px 14px; }
QComboBox:disabled { color: @disabledText; }
QComboBox::drop-down { border: none; width: 36px; subcontrol-position: center right; }
QComboBox::down-arrow { image: url(:/orvel/theme/chevron-down.png); width: 12px; height: 7px; }
QComboBox QAbstractItemView {
    background-color: @raised; color: @text; border: 1px solid @outline; padding: 4px;
    selection-background-color: @hoverOverlay; selection-color: @text; outline: none;
}

QMenu {
    background-color: @raised; color: @text; border: 1px solid @outline;
    border-radius: 12px; padding: 6px;
}
QMenu::item { padding: 8px 18px; border-radius: 8px; background: transparent; }
QMenu::item:selected { background-color: @hoverOverlay; }
QMenu::item:disabled { color: @disabledText; }
QMenu::separator { height: 1px; background: @outline; margin: 4px 8px; }

QCheckBox, QRadioButton { color: @text; spacing: 10px; }
QCheckBox:disabled, QRadioButton:disabled { color: @disabledText; }

QScrollArea, QAbstractScrollArea { background: transparent; border: none; }
QScrollBar:vertical { background: transparent; width: 8px; margin: 2px; }
QScrollBar::handle:vertical { background: @outline; border-radius: 2px; min-height: 28px; }
QScrollBar::handle:vertical:hover { background: @mutedFaint; }
QScrollBar:horizontal { background: transparent; height: 8px; margin: 2px; }
QScrollBar::handle:horizontal { background: @outline; border-radius: 2px; min-width: 28px; }
QScrollBar::add-line, QScrollBar::sub-line { width: 0px; height: 0px; border: none; }
QScrollBar::add-page, QScrollBar::sub-page { background: transparent; }
)");
    // Lengths in the sheet need a unit, so 20 becomes `20px`.
    const auto px = [](int v) { return QString::number(v) + QStringLiteral("px"); };
    // Longest names first, so that no name is replaced inside a longer one.
    const std::pair<const char *, QString> values[] = {
        {"@dialogContentPx", px(M::dialogContentFontPx)},
        {"@dialogTitlePx", px(M::dialogTitleFontPx)},
        {"@outlineVariant", css(P::outlineVariant)},
        {"@dialogRadius", px(M::dialogRadius)},
        {"@disabledText", css(P::text, 0.38)},
        {"@hoverOverlay", css(P::lightAccent, 0.10)},
        {"@inputRadius", px(M::inputRadius)},
        {"@cardRadius", px(M::cardRadius)},
        {"@mutedFaint", css(P::mutedText, 0.5)},
        {"@surface", css(P::surface)},
        {"@outline", css(P::outline)},
        {"@accent", css(P::accent)},
        {"@raised", css(P::raisedSurface)},
        {"@muted", css(P::mutedText)},
        {"@error", css(P::error)},
        {"@page", css(P::pageBackground)},
        {"@text", css(P::text)},
    };
    // Each pass replaces every occurrence of one name. The inserted values hold no `@`, so a later
    // pass cannot change what an earlier one put in.
    for (const auto &[name, value] : values) {
        s.replace(QLatin1String(name), value);
    }
    return s;
}

// Covers what is drawn from the palette and not from the sheet. The roles are first set for all
// colour groups and the disabled ones are overridden after that; in the other order the `All`
// calls would wipe out the disabled colours.
QPalette buildPalette() {
    using P = OrvelPalette;
    QPalette p;
    // `QPalette::All` writes the active, inactive and disabled groups at once, so a window that
    // loses focus keeps its colours.
    const auto set = [&p](QPalette::ColorRole role, QRgb argb) {
        p.setColor(QPalette::All, role, orvelColor(argb));
    };
    set(QPalette::Window, P::pageBackground);
    set(QPalette::WindowText, P::text);
    set(QPalette::Base, P::surface);
    set(QPalette::AlternateBase, P::raisedSurface);
    set(QPalette::Text, P::text);
    set(QPalette::Button, P::surface);
    set(QPalette::ButtonText, P::text);
    set(QPalette::BrightText, P::onAccent);
    set(QPalette::Highlight, P::accent);
    set(QPalette::HighlightedText, P::onAccent);
    set(QPalette::PlaceholderText, P::hintText);
    set(QPalette::ToolTipBase, P::surface);
    set(QPalette::ToolTipText, P::text);
    set(QPalette::Link, P::lightAccent);
    set(QPalette::LinkVisited, P::lightAccent);
    set(QPalette::Light, P::raisedSurface);
    set(QPalette::Midlight, P::outline);
    set(QPalette::Mid, P::outline);
    set(QPalette::Dark, P::outlineVariant);
    set(QPalette::Shadow, P::pageBackground);
    // The same 38 percent as `@disabledText` in the sheet and as the opacity of disabled marks in
    // `drawPrimitive`; change them together to keep disabled controls alike.
    const QColor disabledText = orvelColor(P::text, 0.38);
    for (const auto role : {QPalette::WindowText, QPalette::Text, QPalette::ButtonText}) {
        p.setColor(QPalette::Disabled, role, disabledText);
    }
    // A disabled selection fades to a faint tint of the text colour, in place of the accent set
    // above.
    p.setColor(QPalette::Disabled, QPalette::Highlight, orvelColor(P::text, 0.12));
    return p;
}

} // namespace

// The opacity is clamped first, because `setAlphaF` expects a value from 0 to 1: 1.5 gives an
// opaque colour and -0.2 a fully transparent one.
QColor orvelColor(QRgb argb, qreal opacity) {
    QColor c = QColor::fromRgba(argb);
    c.setAlphaF(float(std::clamp(opacity, 0.0, 1.0)));
    return c;
}

QStringList orvelFontCandidates() {
    return {QStringLiteral("Segoe UI"), QStringLiteral("Noto Sans")};
}

// The search runs inside the initialiser of a static, so it happens on the first call and a font
// installed later is not noticed. Names are compared without regard to case. If no candidate is
// installed, the system's general font is used, so the result does not depend on either one being
// there.
QString orvelFontFamily() {
    static const QString family = [] {
        const QStringList installed = QFontDatabase::families();
        for (const QString &candidate : orvelFontCandidates()) {
            if (installed.contains(candidate, Qt::CaseInsensitive)) {
                return candidate;
            }
        }
        return QFontDatabase::systemFont(QFontDatabase::GeneralFont).family();
    }();
    return family;
}

// The size is set in pixels, not points, to match the pixel sizes in `OrvelMetrics` and in the
// style sheet.
QFont orvelFont(int pixelSize, QFont::Weight weight) {
    QFont font(orvelFontFamily());
    font.setPixelSize(pixelSize);
    font.setWeight(weight);
    font.setHintingPreference(QFont::PreferNoHinting);
    font.setStyleStrategy(QFont::PreferAntialias);
    return font;
}

// Qt matches property selectors such as `[orvelRole="card"]` when a widget is polished, so
// changing the property alone would leave the old look. Taking the style off and putting it on
// again makes the rules match anew, and `update` asks for a repaint.
void setOrvelRole(QWidget *widget, const char *role) {
    widget->setProperty("orvelRole", QString::fromLatin1(role));
    widget->style()->unpolish(widget);
    widget->style()->polish(widget);
    widget->update();
}

// The proxy takes ownership of the Fusion style passed to it.
OrvelStyle::OrvelStyle() : QProxyStyle(QStyleFactory::create(QStringLiteral("Fusion"))) {}

int OrvelStyle::styleHint(StyleHint hint, const QStyleOption *option, const QWidget *widget,
                          QStyleHintReturn *returnData) const {
    switch (hint) {
    case SH_ToolTip_WakeUpDelay:
        return OrvelMetrics::tooltipDelayMs;
    // Zero opens the combo box as a list below the field; Fusion would otherwise lay a menu-like
    // popup over a box that is not editable.
    case SH_ComboBox_Popup:
        return 0;
    default:
        return QProxyStyle::styleHint(hint, option, widget, returnData);
    }
}

int OrvelStyle::pixelMetric(PixelMetric metric, const QStyleOption *option,
                            const QWidget *widget) const {
    switch (metric) {
    case PM_IndicatorWidth:
    case PM_IndicatorHeight:
    case PM_ExclusiveIndicatorWidth:
    case PM_ExclusiveIndicatorHeight:
        // Leaves one pixel on each side of the 16 pixel mark that `drawPrimitive` centres in this
        // square.
        return 18;
    default:
        return QProxyStyle::pixelMetric(metric, option, widget);
    }
}

void OrvelStyle::drawPrimitive(PrimitiveElement element, const QStyleOption *option,
                               QPainter *painter, const QWidget *widget) const {
    using P = OrvelPalette;
    switch (element) {
    case PE_FrameFocusRect:
        // Focus shows as the controls' own overlay, not as a dotted frame.
        return;
    case PE_IndicatorArrowDown:
    case PE_IndicatorArrowUp: {
        // A slim chevron in the muted colour (drop-downs, spin boxes).
        const QRectF r = option->rect;
        // The chevron is at most 10 pixels wide and half as high: a 12 pixel rectangle gives 10 by
        // 5, an 8 pixel one gives 6 by 3.
        const qreal w = std::min<qreal>(10, r.width() - 2), h = w / 2;
        const QPointF c = r.center();
        // Mirrors the path vertically, so one set of points serves both arrows: with 1 the tip is
        // below the centre, with -1 above it.
        const qreal dir = element == PE_IndicatorArrowDown ? 1 : -1;
        QPainterPath chevron;
        chevron.moveTo(c.x() - w / 2, c.y() - dir * h / 2);
        chevron.lineTo(c.x(), c.y() + dir * h / 2);
        chevron.lineTo(c.x() + w / 2, c.y() - dir * h / 2);
        // The painter belongs to the caller, so changes to pen, opacity and render hints are
        // undone before returning.
        painter->save();
        painter->setRenderHint(QPainter::Antialiasing);
        painter->setOpacity(option->state & State_Enabled ? 1.0 : 0.38);
        painter->setPen(
            QPen(orvelColor(P::mutedText), 1.6, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
        painter->drawPath(chevron);
        painter->restore();
        return;
    }
    case PE_IndicatorCheckBox:
    case PE_IndicatorRadioButton: {
        const bool on = option->state & State_On;
        const bool enabled = option->state & State_Enabled;
        const bool hovered = enabled && (option->state & State_MouseOver);
        const QRectF box = QRectF(option->rect).adjusted(1, 1, -1, -1);
        // The mark keeps its 16 by 16 size around the centre, even if the style is handed a larger
        // rectangle.
        const QRectF mark(box.center() - QPointF(8, 8), QSizeF(16, 16));
        painter->save();
        painter->setRenderHint(QPainter::Antialiasing);
        painter->setOpacity(enabled ? 1.0 : 0.38);
        // The hover halo is 26 pixels across, wider than the mark, and is drawn first so that the
        // mark lies on top of it.
        if (hovered) {
            painter->setPen(Qt::NoPen);
            painter->setBrush(orvelColor(P::lightAccent, 0.10));
            painter->drawEllipse(mark.center(), 13, 13);
        }
        const QColor markColor = orvelColor(on ? P::lightAccent : P::mutedText);
        if (element == PE_IndicatorRadioButton) {
            painter->setBrush(Qt::NoBrush);
            painter->setPen(QPen(markColor, 2));
            // The 2 pixel pen runs centred on the path, so insetting by 1 keeps the outer edge of
            // the ring on the 16 pixel mark.
            painter->drawEllipse(mark.adjusted(1, 1, -1, -1));
            if (on) {
                painter->setPen(Qt::NoPen);
                painter->setBrush(markColor);
                painter->drawEllipse(mark.center(), 4, 4);
            }
        } else if (on) {
            painter->setPen(Qt::NoPen);
            painter->setBrush(markColor);
            painter->drawRoundedRect(mark, 4, 4);
            QPainterPath tick;
            // Measured from the top left corner of the mark, the tick runs from (3.8, 8.2) down to
            // (6.8, 11.8) and up to (12.6, 4.6). It is drawn in the page colour, so it looks cut
            // out of the filled box.
            tick.moveTo(mark.left() + 3.8, mark.center().y() + 0.2);
            tick.lineTo(mark.left() + 6.8, mark.bottom() - 4.2);
            tick.lineTo(mark.right() - 3.4, mark.top() + 4.6);
            painter->setPen(QPen(orvelColor(P::pageBackground), 2.0, Qt::SolidLine, Qt::RoundCap,
                                 Qt::RoundJoin));
            painter->setBrush(Qt::NoBrush);
            painter->drawPath(tick);
        } else {
            painter->setBrush(Qt::NoBrush);
            painter->setPen(QPen(markColor, 2));
            // Radius 3 on a path inset by 1 gives an outer corner of about 4, the radius of the
            // filled box, so the shape does not jump when the box is ticked.
            painter->drawRoundedRect(mark.adjusted(1, 1, -1, -1), 3, 3);
        }
        painter->restore();
        return;
    }
    default:
        QProxyStyle::drawPrimitive(element, option, painter, widget);
    }
}

// Returns the parts without installing them. The application must already exist, because
// `orvelFont` looks through the font database.
OrvelTheme buildOrvelVpnTheme() {
    initThemeResources();
    OrvelTheme theme;
    theme.palette = buildPalette();
    theme.font = orvelFont(OrvelMetrics::bodyFontPx);
    theme.styleSheet = buildStyleSheet();
    return theme;
}

void installOrvelVpnTheme(QApplication &app) {
    installOrvelVpnLook(app);
    installOrvelVpnFonts();
}

void installOrvelVpnLook(QApplication &app) {
    initThemeResources();
    // The application takes ownership of the style. It is set before the palette because switching
    // styles can put the palette back to its defaults.
    QApplication::setStyle(new OrvelStyle);
    QApplication::setPalette(buildPalette());
    app.setStyleSheet(buildStyleSheet());
}

// The first call pays for the font search in `orvelFontFamily`, unless something has asked for the
// family earlier.
void installOrvelVpnFonts() {
    const QFont font = orvelFont(OrvelMetrics::bodyFontPx);
    QApplication::setFont(font);
    // Tool tips take their size from the style sheet and their family from here.
    QApplication::setFont(font, "QTipLabel");
}

} // namespace orvel
