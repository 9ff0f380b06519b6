/*
 * Checks the theme and its custom widgets mostly by what ends up on screen: a widget is placed in
 * a small host page, driven with synthetic events, and single pixels are compared with colours
 * worked out from the palette. Table slots supply rows of widget factories, states and expected
 * values to the slot of the same name. The theme is installed once before all tests, and pixel
 * checks of animated states wait for the feedback animation first. The logo and backdrop are
 * painted into transparent images instead, so that their outline and opacity can be measured. The
 * last test follows the application-wide caret blink time.
 */
#include "client/screens/caret_rest.h"
#include "client/screens/interaction.h"
#include "client/screens/orvel_widgets.h"
#include "client/screens/theme.h"

#include <QAbstractItemView>
#include <QAccessible>
#include <QAccessibleActionInterface>
#include <QApplication>
#include <QComboBox>
#include <QElapsedTimer>
#include <QEnterEvent>
#include <QFontDatabase>
#include <QFrame>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QPointingDevice>
#include <QSignalSpy>
#include <QStyle>
#include <QStyleHints>
#include <QTest>
#include <QVBoxLayout>

#include <cmath>
#include <functional>
#include <memory>
#include <vector>

using namespace orvel;

// Lets widget factories be stored as a test data column. The macro specialises a Qt template, so
// it stands at global scope, outside the namespaces.
Q_DECLARE_METATYPE(std::function<QWidget *()>)

namespace {

using P = OrvelPalette;

// Opacity becomes an 8-bit alpha: 0.10 gives 26 and 0.65 gives 166, the numbers the interaction
// table below spells out.
QColor rgba(QRgb argb, qreal opacity = 1.0) {
    return orvelColor(argb, opacity);
}

// Compares channel by channel, alpha included, to absorb rounding in blending. With the default
// tolerance 164 matches 166 and 163 does not.
bool near(const QColor &a, const QColor &b, int tolerance = 2) {
    return std::abs(a.red() - b.red()) <= tolerance &&
           std::abs(a.green() - b.green()) <= tolerance &&
           std::abs(a.blue() - b.blue()) <= tolerance &&
           std::abs(a.alpha() - b.alpha()) <= tolerance;
}

QString describe(const QColor &c) {
    return QStringLiteral("rgba(%1,%2,%3,%4)")
        .arg(c.red())
        .arg(c.green())
        .arg(c.blue())
        .arg(c.alpha());
}

// A macro because QVERIFY2 returns from the function it is written in and reports that line; as a
// function it would let the caller carry on. The arguments are stored first, so a pixel grab
// passed in runs once.
#define COMPARE_COLOR(actual, expected)                                                            \
    do {                                                                                           \
        const QColor a_ = (actual), e_ = (expected);                                               \
        QVERIFY2(near(a_, e_), qPrintable(describe(a_) + QStringLiteral(" != ") + describe(e_)));  \
    } while (false)

// The event is sent straight to the widget and handled before this returns, so the result does not
// depend on the real cursor. No leave follows by itself; the widget stays hovered until unhover()
// is called.
void hover(QWidget *w) {
    QEnterEvent enter(QPointF(4, 4), QPointF(4, 4), QPointF(4, 4));
    QCoreApplication::sendEvent(w, &enter);
}

void unhover(QWidget *w) {
    QEvent leave(QEvent::Leave);
    QCoreApplication::sendEvent(w, &leave);
}

// Waits out the feedback animation.
void settle() {
    // Waiting runs the event loop, which the animation needs to advance. The extra 80 ms leave
    // room for timers that fire late.
    QTest::qWait(kOrvelStateAnimationMs + 80);
}

// A page-coloured host in which a widget is laid out, shown and grabbed.
struct Host {
    QWidget page;
    QWidget *child;
    // The layout makes the widget a child of the page, so it is destroyed with the host. Tests
    // therefore create it with new and never delete it. At the default size a widget gets 260 - 2
    // * 20 = 220 pixels of width.
    explicit Host(QWidget *w, QSize size = {260, 90}) : child(w) {
        page.setAutoFillBackground(true);
        page.resize(size);
        auto *layout = new QVBoxLayout(&page);
        layout->setContentsMargins(20, 20, 20, 20);
        layout->addWidget(w);
        page.show();
        // A failure here leaves the constructor only. The calling test goes on unless it asks for
        // the failure itself, as componentColors() does.
        QVERIFY(QTest::qWaitForWindowExposed(&page));
    }
    // Colour at a point of the child, in the child's coordinates.
    QColor at(QPoint p) {
        // The whole page is grabbed, not the child alone, so rounded corners and clear fills show
        // the page colour behind them.
        const QImage image = page.grab().toImage();
        return image.pixelColor(child->mapTo(&page, p));
    }
};

// Colour of the radial gloss at distance d from its centre, from the three stops.
QColor glossAt(qreal t) {
    const QColor c0 = rgba(0xFFFF75A4), c1 = rgba(0xFFEF3870), c2 = rgba(0xFFB70D49);
    const auto mix = [](const QColor &a, const QColor &b, qreal f) {
        return QColor::fromRgbF(a.redF() + (b.redF() - a.redF()) * f,
                                a.greenF() + (b.greenF() - a.greenF()) * f,
                                a.blueF() + (b.blueF() - a.blueF()) * f);
    };
    // The first stretch runs from the light to the middle stop, which sits at 0.43 of the radius.
    if (t <= 0.43) {
        return mix(c0, c1, t / 0.43);
    }
    // The rest is rescaled to 0..1: t = 0.715 gives 0.285 / 0.57 = 0.5, halfway between the middle
    // and dark stops. Beyond the rim the dark stop is kept.
    return mix(c1, c2, std::min(1.0, (t - 0.43) / 0.57));
}

QImage logoImage(qreal dpr) {
    // The pixel count grows with the ratio while the painter keeps design coordinates: at 2.0 the
    // image has 600 x 640 pixels and the drawing code is unchanged.
    QImage image(QSize(300, 320) * dpr, QImage::Format_ARGB32);
    image.setDevicePixelRatio(dpr);
    image.fill(Qt::transparent);
    QPainter p(&image);
    paintLogoMark(p);
    return image;
}

// Bounding box of the pixels that are not fully transparent, in device pixels.
QRect opaqueBounds(const QImage &image) {
    QRect bounds;
    for (int y = 0; y < image.height(); ++y) {
        for (int x = 0; x < image.width(); ++x) {
            if (qAlpha(image.pixel(x, y)) > 0) {
                // Uniting with a null rectangle yields the other one, so the first visible pixel
                // starts the box and a blank image returns a null rectangle.
                bounds |= QRect(x, y, 1, 1);
            }
        }
    }
    return bounds;
}

} // namespace

class TestTheme : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();

    // Qt Test calls a slot ending in _data first and then runs the slot without that ending once
    // per row, so the two names have to stay in step.
    void paletteRoles_data();
    void paletteRoles();
    void componentColors_data();
    void componentColors();
    void typography_data();
    void typography();
    void fontFamilyIsFirstInstalledCandidate();
    void tooltipDelay();

    void interactionFunctions_data();
    void interactionFunctions();
    void buttonFeedbackFollowsEvents();
    void buttonFeedbackAnimates();

    void tapSurfaceActivation_data();
    void tapSurfaceActivation();
    void tapSurfaceWithoutOperationStaysIdle();
    void tapSurfaceHighlightsBorderWhenActive();
    void tapSurfaceAccessibility();

    void dropdownTracksPointers();
    void dropdownHoverAndPopup();

    void panelLayoutAndLook();
    void labelRowAndHeading();

    void logoStaysInsideItsBox_data();
    void logoStaysInsideItsBox();
    void logoColours();
    void markKeepsProportionsAndCentres_data();
    void markKeepsProportionsAndCentres();
    void backdropPlacementAndOpacity();
    void backdropIgnoresPointerAndAccessibility();
    void caretRestsAfterIdleAndWakesOnInput();
};

void TestTheme::initTestCase() {
    installOrvelVpnTheme(*qobject_cast<QApplication *>(qApp));
}

void TestTheme::paletteRoles_data() {
    QTest::addColumn<int>("group");
    QTest::addColumn<int>("role");
    QTest::addColumn<QColor>("expected");
    // Group and role travel as plain integers to fit the int columns; paletteRoles() casts them
    // back.
    const auto row = [](const char *name, QPalette::ColorGroup g, QPalette::ColorRole r, QColor c) {
        QTest::newRow(name) << int(g) << int(r) << c;
    };
    row("window is the page background", QPalette::Active, QPalette::Window, rgba(0xFF101014));
    row("body text", QPalette::Active, QPalette::WindowText, rgba(0xFFF5F0F3));
    row("input fill is the surface", QPalette::Active, QPalette::Base, rgba(0xFF19191F));
    row("field text", QPalette::Active, QPalette::Text, rgba(0xFFF5F0F3));
    row("hints", QPalette::Active, QPalette::PlaceholderText, rgba(0xFF8E8794));
    row("selection is the accent", QPalette::Active, QPalette::Highlight, rgba(0xFFA83C63));
    row("links in light accent", QPalette::Active, QPalette::Link, rgba(0xFFE4A1BA));
    row("tooltip surface", QPalette::Active, QPalette::ToolTipBase, rgba(0xFF19191F));
    row("raised surface", QPalette::Active, QPalette::AlternateBase, rgba(0xFF232229));
    row("inactive window keeps the look", QPalette::Inactive, QPalette::Window, rgba(0xFF101014));
    // The one row from the disabled group: the same text colour at 38 % opacity, an alpha of about
    // 97, so the alpha comparison matters here.
    row("disabled text is faded", QPalette::Disabled, QPalette::Text, rgba(0xFFF5F0F3, 0.38));
}

void TestTheme::paletteRoles() {
    QFETCH(int, group);
    QFETCH(int, role);
    QFETCH(QColor, expected);
    // Both the built theme and what the application ended up with after installing it.
    const QPalette built = buildOrvelVpnTheme().palette;
    COMPARE_COLOR(built.color(QPalette::ColorGroup(group), QPalette::ColorRole(role)), expected);
    COMPARE_COLOR(
        QApplication::palette().color(QPalette::ColorGroup(group), QPalette::ColorRole(role)),
        expected);
}

void TestTheme::componentColors_data() {
    // Rows hold factories rather than widgets, so a widget comes to life inside the run that uses
    // it and passes to that run's host.
    QTest::addColumn<std::function<QWidget *()>>("make");
    QTest::addColumn<QString>("state");
    QTest::addColumn<QPoint>("point"); // negative coordinates count from the right/bottom
    QTest::addColumn<QColor>("expected");
    // The lowest acceptable height of the widget; 0 accepts whatever height the layout gives.
    QTest::addColumn<int>("minHeight");

    const QColor page = rgba(P::pageBackground), surface = rgba(P::surface);
    const QColor outline = rgba(P::outline), accent = rgba(P::accent);
    const QColor hoverOverlay = rgba(P::lightAccent, 0.10);
    const QColor hoverBorder = rgba(P::lightAccent, 0.65);
    const auto roleFrame = [](const char *role) {
        return std::function<QWidget *()>([role] {
            auto *f = new QFrame;
            setOrvelRole(f, role);
            // An empty frame has no content to give it a height. At 60 or more the points at y =
            // 30 lie well away from the rounded corners.
            f->setMinimumHeight(60);
            return f;
        });
    };
    const auto button = [](OrvelButtonKind kind, bool enabled = true) {
        return std::function<QWidget *()>([kind, enabled] {
            auto *b = new OrvelButton(kind, QStringLiteral("Go"));
            b->setEnabled(enabled);
            return b;
        });
    };
    const auto lineEdit = [] { return std::function<QWidget *()>([] { return new QLineEdit; }); };

    QTest::newRow("card fill") << roleFrame(OrvelRole::card) << "" << QPoint(100, 30) << surface
                               << 0;
    // The corner pixel lies outside the rounded outline, so the page has to show through; square
    // corners would give the surface colour.
    QTest::newRow("card corner is rounded")
        << roleFrame(OrvelRole::card) << "" << QPoint(1, 1) << page << 0;
    // Column 0 is where a border would be drawn, so finding the fill there shows that there is
    // none.
    QTest::newRow("card has no border")
        << roleFrame(OrvelRole::card) << "" << QPoint(0, 30) << surface << 0;
    QTest::newRow("dialog fill") << roleFrame(OrvelRole::dialog) << "" << QPoint(100, 30) << surface
                                 << 0;
    QTest::newRow("dialog corner is rounded")
        << roleFrame(OrvelRole::dialog) << "" << QPoint(2, 2) << page << 0;
    QTest::newRow("snack bar fill")
        << roleFrame(OrvelRole::snackBar) << "" << QPoint(100, 30) << surface << 0;
    QTest::newRow("input idle fill") << lineEdit() << "" << QPoint(-30, -20) << surface << 46;
    // Border widths are proved by neighbouring columns. Idle, column 0 is outline and column 1
    // already fill, so the border is 1 px; focused, both are accent, so it is at least 2 px.
    QTest::newRow("input idle border is 1 px outline")
        << lineEdit() << "" << QPoint(0, -20) << outline << 46;
    QTest::newRow("input idle border inside is fill")
        << lineEdit() << "" << QPoint(1, -20) << surface << 46;
    QTest::newRow("input focused border is accent")
        << lineEdit() << "focus" << QPoint(0, -20) << accent << 46;
    QTest::newRow("input focused border is 2 px")
        << lineEdit() << "focus" << QPoint(1, -20) << accent << 46;
    // With a height of 52, -26 is the middle row, and x = 6 keeps clear of both the border and the
    // centred caption.
    QTest::newRow("main button fill")
        << button(OrvelButtonKind::main) << "" << QPoint(6, -26) << accent << 52;
    QTest::newRow("main button corner radius")
        << button(OrvelButtonKind::main) << "" << QPoint(1, 1) << page << 52;
    QTest::newRow("main button hovered")
        << button(OrvelButtonKind::main) << "hover" << QPoint(6, -26)
        << orvelBlendOver(accent, hoverOverlay) << 52;
    // The layers go in painting order: the overlay over the fill, then the translucent border over
    // that result. Blending the border over the bare accent would give another colour.
    QTest::newRow("main button hovered border")
        << button(OrvelButtonKind::main) << "hover" << QPoint(0, -26)
        << orvelBlendOver(orvelBlendOver(accent, hoverOverlay), hoverBorder) << 52;
    // Pressing without a hover event first must give the same overlay as hovering.
    QTest::newRow("main button pressed")
        << button(OrvelButtonKind::main) << "press" << QPoint(6, -26)
        << orvelBlendOver(accent, hoverOverlay) << 52;
    // The disabled fill is the text colour at 12 % over the page, and the hover event sent to it
    // must leave that untouched.
    QTest::newRow("disabled main button ignores hover")
        << button(OrvelButtonKind::main, false) << "hover" << QPoint(6, -26)
        << orvelBlendOver(page, rgba(P::text, 0.12)) << 52;
    QTest::newRow("filled button fill")
        << button(OrvelButtonKind::filled) << "" << QPoint(6, -25) << accent << 50;
    QTest::newRow("outlined button border")
        << button(OrvelButtonKind::outlined) << "" << QPoint(0, -23) << outline << 46;
    QTest::newRow("outlined button inside is clear")
        << button(OrvelButtonKind::outlined) << "" << QPoint(4, -23) << page << 46;
    QTest::newRow("outlined button hovered border")
        << button(OrvelButtonKind::outlined) << "hover" << QPoint(0, -23)
        << orvelBlendOver(orvelBlendOver(page, hoverOverlay), hoverBorder) << 46;
    QTest::newRow("text button hovered")
        << button(OrvelButtonKind::text) << "hover" << QPoint(6, -20)
        << orvelBlendOver(page, hoverOverlay) << 0;
    // Focus alone gives a faint white layer of 4 %, not the pink one used for hover and press.
    QTest::newRow("text button focused only")
        << button(OrvelButtonKind::text) << "focus" << QPoint(6, -20)
        << orvelBlendOver(page, rgba(0xFFFFFFFF, 0.04)) << 0;
    QTest::newRow("disabled text button ignores hover")
        << button(OrvelButtonKind::text, false) << "hover" << QPoint(6, -20) << page << 0;
}

void TestTheme::componentColors() {
    QFETCH(std::function<QWidget *()>, make);
    QFETCH(QString, state);
    QFETCH(QPoint, point);
    QFETCH(QColor, expected);
    QFETCH(int, minHeight);

    QWidget *widget = make();
    Host host(widget);
    // The host's own check may have failed in its constructor, in which case there is nothing
    // shown to measure.
    if (QTest::currentTestFailed()) {
        return;
    }
    // Focus is granted only within the active window, so this has to come before the focus state
    // is requested.
    QApplication::setActiveWindow(&host.page);
    if (state == QLatin1String("hover")) {
        hover(widget);
    } else if (state == QLatin1String("press")) {
        // The button is kept down while the colour is read and released at the end of the run.
        QTest::mousePress(widget, Qt::LeftButton, {}, QPoint(6, 6));
    } else if (state == QLatin1String("focus")) {
        widget->setFocus();
        QTRY_VERIFY(widget->hasFocus());
    }
    if (state != QLatin1String("focus")) {
        // Activation hands the focus to the first control; this row is about other states.
        widget->clearFocus();
        QTRY_VERIFY(!widget->hasFocus());
    }
    settle();
    QVERIFY(widget->height() >= minHeight);
    // Negative values are measured from the far edge: y = -20 in a field 46 high becomes row 26.
    const QPoint p(point.x() < 0 ? widget->width() + point.x() : point.x(),
                   point.y() < 0 ? widget->height() + point.y() : point.y());
    COMPARE_COLOR(host.at(p), expected);
    if (state == QLatin1String("press")) {
        QTest::mouseRelease(widget, Qt::LeftButton, {}, QPoint(6, 6));
    }
}

void TestTheme::typography_data() {
    QTest::addColumn<std::function<QWidget *()>>("make");
    QTest::addColumn<int>("pixelSize");
    QTest::addColumn<int>("weight");
    QTest::addColumn<QColor>("color");
    const auto label = [](const char *role) {
        return std::function<QWidget *()>([role] {
            auto *l = new QLabel(QStringLiteral("Text"));
            setOrvelRole(l, role);
            return l;
        });
    };
    QTest::newRow("dialog title") << label(OrvelRole::dialogTitle) << 18 << int(QFont::DemiBold)
                                  << rgba(P::text);
    QTest::newRow("dialog content")
        << label(OrvelRole::dialogContent) << 14 << int(QFont::Normal) << rgba(P::mutedText);
    QTest::newRow("field label is muted")
        << label(OrvelRole::fieldLabel) << 14 << int(QFont::Normal) << rgba(P::mutedText);
    QTest::newRow("error text") << label(OrvelRole::error) << 14 << int(QFont::Normal)
                                << rgba(P::error);
    QTest::newRow("plain body text")
        << std::function<QWidget *()>([] { return new QLabel(QStringLiteral("Body")); }) << 14
        << int(QFont::Normal) << rgba(P::text);
    QTest::newRow("heading") << std::function<QWidget *()>(
                                    [] { return new OrvelHeading(QStringLiteral("Settings")); })
                             << 24 << int(QFont::DemiBold) << rgba(P::text);
}

void TestTheme::typography() {
    QFETCH(std::function<QWidget *()>, make);
    QFETCH(int, pixelSize);
    QFETCH(int, weight);
    QFETCH(QColor, color);
    // These widgets never get a parent, so the test owns them.
    std::unique_ptr<QWidget> widget(make());
    // Style and role fonts are applied when a widget is polished, which normally happens on first
    // show. Without this call the unshown widget could still report its unstyled font and palette.
    widget->ensurePolished();
    QCOMPARE(widget->font().pixelSize(), pixelSize);
    QCOMPARE(int(widget->font().weight()), weight);
    QCOMPARE(widget->font().family(), orvelFontFamily());
    COMPARE_COLOR(widget->palette().color(QPalette::WindowText), color);
}

void TestTheme::fontFamilyIsFirstInstalledCandidate() {
    const QStringList installed = QFontDatabase::families();
    QString expected;
    // The order is the preference: with both fonts installed, Segoe UI is expected and the loop
    // stops before Noto Sans.
    for (const QString &c : {QStringLiteral("Segoe UI"), QStringLiteral("Noto Sans")}) {
        if (installed.contains(c, Qt::CaseInsensitive)) {
            expected = c;
            break;
        }
    }
    if (expected.isEmpty()) {
        QSKIP("neither Segoe UI nor Noto Sans is installed");
    }
    QCOMPARE(orvelFontFamily(), expected);
    QCOMPARE(QApplication::font().family(), expected);
    // The family really resolves to an installed font, not to a substitute.
    QCOMPARE(QFontInfo(orvelFont(14)).family(), expected);
    // Cyrillic texts are drawn by the same font.
    QVERIFY(QFontMetrics(orvelFont(14)).inFontUcs4(U'Ж'));
}

void TestTheme::tooltipDelay() {
    QLabel label;
    // The delay is asked for through a widget's style, the way Qt itself asks, and is in
    // milliseconds.
    QCOMPARE(label.style()->styleHint(QStyle::SH_ToolTip_WakeUpDelay, nullptr, &label), 500);
}

void TestTheme::interactionFunctions_data() {
    QTest::addColumn<bool>("hovered");
    QTest::addColumn<bool>("pressed");
    QTest::addColumn<bool>("focused");
    QTest::addColumn<bool>("disabled");
    QTest::addColumn<bool>("active");
    QTest::addColumn<QColor>("overlay");
    QTest::addColumn<QColor>("border");
    const QColor idle = rgba(P::outline);
    // Alpha 166 is 65 % of 255, 26 is 10 % and 10 is 4 %, rounded. They are written out so that
    // the table does not lean on the opacity conversion it helps to check.
    const QColor highlight(0xE4, 0xA1, 0xBA, 166);
    const QColor pinkOverlay(0xE4, 0xA1, 0xBA, 26);
    const QColor whiteOverlay(255, 255, 255, 10);
    const QColor none(0, 0, 0, 0);
    QTest::newRow("idle") << false << false << false << false << false << none << idle;
    QTest::newRow("hovered") << true << false << false << false << true << pinkOverlay << highlight;
    QTest::newRow("pressed") << false << true << false << false << true << pinkOverlay << highlight;
    // Hover outranks focus: the pink overlay replaces the white one and is not added to it.
    QTest::newRow("hovered and focused")
        << true << false << true << false << true << pinkOverlay << highlight;
    // Focus alone is not an active state, so the border keeps its idle colour and just the overlay
    // changes.
    QTest::newRow("focused only") << false << false << true << false << false << whiteOverlay
                                  << idle;
    // Disabled outranks the other three states, so these rows fall back to the idle look.
    QTest::newRow("disabled and hovered")
        << true << false << false << true << false << none << idle;
    QTest::newRow("disabled and pressed")
        << false << true << false << true << false << none << idle;
    QTest::newRow("disabled and focused")
        << false << false << true << true << false << none << idle;
}

void TestTheme::interactionFunctions() {
    QFETCH(bool, hovered);
    QFETCH(bool, pressed);
    QFETCH(bool, focused);
    QFETCH(bool, disabled);
    QFETCH(bool, active);
    QFETCH(QColor, overlay);
    QFETCH(QColor, border);
    // Filled by position, so the order hovered, pressed, focused, disabled must match the struct's
    // fields; a swap of two bools would compile unnoticed.
    const OrvelInteractionStates states{hovered, pressed, focused, disabled};
    QCOMPARE(orvelInteractionActive(states), active);
    COMPARE_COLOR(orvelInteractionOverlay(states), overlay);
    const OrvelBorderSide side = orvelInteractionBorder(states, rgba(P::outline));
    COMPARE_COLOR(side.color, border);
    QCOMPARE(side.width, 1.0);
    // The button style: transparent idle border unless one is given.
    const OrvelButtonFeedback plain = orvelButtonFeedback();
    // Without an idle colour the border is fully transparent at rest, yet the active highlight is
    // the same as for a bordered button.
    COMPARE_COLOR(plain.border(states).color, active ? border : QColor(0, 0, 0, 0));
    COMPARE_COLOR(plain.overlay(states), overlay);
    QCOMPARE(plain.animationMs, 120);
    QCOMPARE(orvelButtonFeedback(rgba(P::outline)).border(states).color, side.color);
}

// Looks at the tracked states and the target colours, which change with the event itself, so no
// wait for the animation is needed between steps.
void TestTheme::buttonFeedbackFollowsEvents() {
    auto *button = new OrvelButton(OrvelButtonKind::outlined, QStringLiteral("Sign out"));
    Host host(button);
    QApplication::setActiveWindow(&host.page);
    OrvelInteractionTracker *tracker = button->feedback()->tracker();

    hover(button);
    QVERIFY(tracker->states().hovered);
    QVERIFY(button->feedback()->active());
    unhover(button);
    QVERIFY(!button->feedback()->active());

    // Space held on the focused button counts as a press.
    button->setFocus();
    QTRY_VERIFY(tracker->states().focused);
    COMPARE_COLOR(button->feedback()->targetOverlay(), QColor(255, 255, 255, 10));
    QTest::keyPress(button, Qt::Key_Space);
    QVERIFY(tracker->states().pressed);
    QVERIFY(button->feedback()->active());
    // Created after the key press, so the count of 1 comes from the release alone; the Return key
    // then raises it to 2.
    QSignalSpy clicked(button, &QAbstractButton::clicked);
    QTest::keyRelease(button, Qt::Key_Space);
    QVERIFY(!tracker->states().pressed);
    QCOMPARE(clicked.count(), 1);
    QTest::keyClick(button, Qt::Key_Return);
    QTRY_COMPARE(clicked.count(), 2);

    // Disabling drops a press in progress and any highlight.
    QTest::mousePress(button, Qt::LeftButton, {}, QPoint(5, 5));
    QVERIFY(button->feedback()->active());
    // Done while the mouse button is still down: no release arrives, so the tracker has to clear
    // the press on the change of the enabled state.
    button->setEnabled(false);
    QVERIFY(!tracker->states().pressed);
    hover(button);
    QVERIFY(!button->feedback()->active());
    COMPARE_COLOR(button->feedback()->targetOverlay(), QColor(0, 0, 0, 0));
    COMPARE_COLOR(button->feedback()->targetBorder().color, rgba(P::outline));
}

void TestTheme::buttonFeedbackAnimates() {
    auto *button = new OrvelButton(OrvelButtonKind::text, QStringLiteral("Renew"));
    Host host(button);
    hover(button);
    // The change starts from what was shown instead of jumping to the end.
    QCOMPARE(button->feedback()->overlay().alpha(), 0);
    // The target jumps to its final alpha of 26 at once, while the shown overlay checked above is
    // still at 0.
    QCOMPARE(button->feedback()->targetOverlay().alpha(), 26);
    QElapsedTimer clock;
    clock.start();
    QTRY_COMPARE_WITH_TIMEOUT(button->feedback()->overlay().alpha(), 26, 1000);
    // The clock starts a little after the animation does, so the measured time may fall short of
    // the full length; 20 ms are allowed for that. An overlay that jumped to its end would finish
    // far sooner.
    QVERIFY(clock.elapsed() >= kOrvelStateAnimationMs - 20);
}

void TestTheme::tapSurfaceActivation_data() {
    QTest::addColumn<QString>("input");
    QTest::addColumn<bool>("enabled");
    QTest::addColumn<int>("taps");
    QTest::newRow("click") << "click" << true << 1;
    QTest::newRow("enter") << "enter" << true << 1;
    QTest::newRow("return") << "return" << true << 1;
    QTest::newRow("space") << "space" << true << 1;
    // Leaving the surface before letting go cancels the tap, as with an ordinary button.
    QTest::newRow("press inside, release outside") << "drag-out" << true << 0;
    QTest::newRow("other key") << "x" << true << 0;
    QTest::newRow("disabled click") << "click" << false << 0;
    QTest::newRow("disabled enter") << "enter" << false << 0;
    QTest::newRow("disabled space") << "space" << false << 0;
}

// Each input is counted twice, by the tapped signal and by the callback, and both must agree with
// the table.
void TestTheme::tapSurfaceActivation() {
    QFETCH(QString, input);
    QFETCH(bool, enabled);
    QFETCH(int, taps);
    auto *surface = new OrvelTapSurface(new QLabel(QStringLiteral("Devices")));
    surface->setObjectName(QStringLiteral("open-devices"));
    int calls = 0;
    surface->setOnTap([&calls] { ++calls; });
    Host host(surface);
    QApplication::setActiveWindow(&host.page);
    surface->setFocus();
    QTRY_VERIFY(surface->hasFocus());
    // Disabled after the focus was taken, because a disabled widget cannot receive focus and the
    // wait above would time out.
    surface->setEnabled(enabled);
    QSignalSpy tapped(surface, &OrvelTapSurface::tapped);

    QWidget *target = host.page.findChild<QWidget *>(QStringLiteral("open-devices"));
    QCOMPARE(target, surface);
    const QPoint centre = surface->rect().center();
    if (input == QLatin1String("click")) {
        QTest::mouseClick(target, Qt::LeftButton, {}, centre);
    } else if (input == QLatin1String("enter")) {
        QTest::keyClick(target, Qt::Key_Enter);
    } else if (input == QLatin1String("return")) {
        QTest::keyClick(target, Qt::Key_Return);
    } else if (input == QLatin1String("space")) {
        QTest::keyClick(target, Qt::Key_Space);
    } else if (input == QLatin1String("drag-out")) {
        QTest::mousePress(target, Qt::LeftButton, {}, centre);
        // The release goes to the surface that got the press, as Qt delivers it while a button is
        // held, but at a point outside its rectangle.
        QTest::mouseRelease(target, Qt::LeftButton, {}, QPoint(-10, -10));
    } else {
        QTest::keyClick(target, Qt::Key_X);
    }
    QCOMPARE(tapped.count(), taps);
    QCOMPARE(calls, taps);
}

// A surface without a callback is plain decoration: it takes no focus, shows no highlight and
// emits no tap even when hovered and pressed.
void TestTheme::tapSurfaceWithoutOperationStaysIdle() {
    auto *surface = new OrvelTapSurface(new QLabel(QStringLiteral("Exclude")));
    surface->setIdleBorderColor(rgba(P::outline));
    Host host(surface);
    QSignalSpy tapped(surface, &OrvelTapSurface::tapped);
    QCOMPARE(surface->focusPolicy(), Qt::NoFocus);
    hover(surface);
    QTest::mousePress(surface, Qt::LeftButton, {}, QPoint(10, 10));
    // Waits the full animation time, so a highlight that was fading in would be visible by now.
    settle();
    QVERIFY(!surface->active());
    COMPARE_COLOR(host.at(QPoint(0, surface->height() / 2)), rgba(P::outline));
    COMPARE_COLOR(host.at(QPoint(6, surface->height() / 2)), rgba(P::surface));
    QTest::mouseRelease(surface, Qt::LeftButton, {}, QPoint(10, 10));
    QCOMPARE(tapped.count(), 0);

    // Taking the operation away from a hovered, tappable surface drops its highlight too.
    surface->setOnTap([] {});
    hover(surface);
    QVERIFY(surface->active());
    // An empty function removes the operation. The pointer is still over the surface and no event
    // follows, so the active state has to be worked out again inside the setter.
    surface->setOnTap({});
    QVERIFY(!surface->active());
}

void TestTheme::tapSurfaceHighlightsBorderWhenActive() {
    auto *surface = new OrvelTapSurface(new QLabel(QStringLiteral("Include")));
    surface->setOnTap([] {});
    surface->setBackgroundColor(rgba(P::selectedTile));
    surface->setIdleBorderColor(rgba(P::accent));
    Host host(surface);
    // A focused surface would carry the white focus overlay, which would tint the idle colours
    // read next.
    surface->clearFocus();
    QSignalSpy activeChanged(surface, &OrvelTapSurface::activeChanged);
    const QPoint edge(0, surface->height() / 2), inside(6, surface->height() / 2);
    COMPARE_COLOR(host.at(edge), rgba(P::accent));
    COMPARE_COLOR(host.at(inside), rgba(P::selectedTile));

    hover(surface);
    settle();
    // The signal reports switches only: one for the hover here and a second for the leave at the
    // end. The change of background in between adds none.
    QCOMPARE(activeChanged.count(), 1);
    const QColor overlaid = orvelBlendOver(rgba(P::selectedTile), rgba(P::lightAccent, 0.10));
    COMPARE_COLOR(host.at(inside), overlaid);
    // The border is translucent and lies over the fill with its overlay already applied, so the
    // expected colour is blended in two steps.
    COMPARE_COLOR(host.at(edge), orvelBlendOver(overlaid, rgba(P::lightAccent, 0.65)));
    // The corners stay clipped to the shape.
    COMPARE_COLOR(host.at(QPoint(1, 1)), rgba(P::pageBackground));

    // A new background fades in rather than jumping.
    surface->setBackgroundColor(rgba(P::surface));
    // Grabbed before the event loop has run again, so the old background must still be showing.
    COMPARE_COLOR(host.at(inside), overlaid);
    settle();
    // The hover overlay stays on top throughout; only the colour under it has changed.
    COMPARE_COLOR(host.at(inside), orvelBlendOver(rgba(P::surface), rgba(P::lightAccent, 0.10)));

    unhover(surface);
    settle();
    QCOMPARE(activeChanged.count(), 2);
    COMPARE_COLOR(host.at(edge), rgba(P::accent));
}

void TestTheme::tapSurfaceAccessibility() {
    auto *surface = new OrvelTapSurface(new QLabel(QStringLiteral("Routing")));
    surface->setObjectName(QStringLiteral("open-routing"));
    surface->setAccessibleName(QStringLiteral("Routing"));
    int calls = 0;
    surface->setOnTap([&calls] { ++calls; });
    Host host(surface);
    // Qt keeps the interface in its own cache and frees it with the widget, so it is not deleted
    // here.
    QAccessibleInterface *iface = QAccessible::queryAccessibleInterface(surface);
    QVERIFY(iface);
    QCOMPARE(iface->role(), QAccessible::Button);
    QCOMPARE(iface->text(QAccessible::Name), QStringLiteral("Routing"));
    QAccessibleActionInterface *actions = iface->actionInterface();
    QVERIFY(actions);
    QVERIFY(actions->actionNames().contains(QAccessibleActionInterface::pressAction()));
    // Assistive tools trigger the press through this call, without mouse or key events, and it
    // must reach the same callback as a tap.
    actions->doAction(QAccessibleActionInterface::pressAction());
    QCOMPARE(calls, 1);
    surface->setEnabled(false);
    // The same interface object is asked again, so the list of actions has to follow the current
    // enabled state and not the one at creation.
    QVERIFY(!actions->actionNames().contains(QAccessibleActionInterface::pressAction()));
    actions->doAction(QAccessibleActionInterface::pressAction());
    QCOMPARE(calls, 1);
}

// The feedback object builds its field through the given function and follows the pointers pressed
// on it by id. It stays active as long as one of them is down.
void TestTheme::dropdownTracksPointers() {
    OrvelInputDecoration given;
    // The builder stores the decoration it received, so the idle look passed at creation can be
    // checked after the host is up.
    auto *feedback = new OrvelDropdownFeedback([&given](const OrvelInputDecoration &d) {
        given = d;
        // A field without a popup, so that the pointers stay on it.
        auto *field = new QLineEdit;
        field->setObjectName(QStringLiteral("dns-field"));
        return field;
    });
    Host host(feedback, {300, 100});
    QWidget *field = feedback->field();
    QCOMPARE(field->objectName(), QStringLiteral("dns-field"));
    QCOMPARE(given.radius, 16.0);
    COMPARE_COLOR(given.enabledBorder.color, rgba(P::outline));
    COMPARE_COLOR(given.focusedBorder.color, rgba(P::outline));
    // Qt may turn touch input into mouse events as well, which would add the mouse pointer to the
    // set. It is taken out so that the counts are those of the fingers.
    const auto touchesDown = [feedback] {
        QSet<int> ids = feedback->pointersDown();
        ids.remove(OrvelDropdownFeedback::kMousePointer);
        return ids;
    };

    std::unique_ptr<QPointingDevice> touch(QTest::createTouchDevice());
    const QPoint a(20, 20), b(60, 20);
    // The temporary sends its points when it is destroyed, so one statement makes one touch event.
    // Fingers that stay down are listed as stationary in the later ones.
    QTest::touchEvent(field, touch.get()).press(1, a);
    QCOMPARE(touchesDown().size(), 1);
    QVERIFY(feedback->active());
    QTest::touchEvent(field, touch.get()).stationary(1).press(2, b);
    QCOMPARE(touchesDown().size(), 2);
    QTest::touchEvent(field, touch.get()).release(1, a).stationary(2);
    // Clears any hover left by the touch, so the highlight checked next can come from the finger
    // still down.
    unhover(field);
    // One finger still down keeps the highlight.
    QCOMPARE(touchesDown().size(), 1);
    QVERIFY(feedback->active());
    const QColor highlight = rgba(P::lightAccent, 0.65);
    // Both borders change together, so the highlight shows whether or not the field has focus.
    COMPARE_COLOR(feedback->decoration().enabledBorder.color, highlight);
    COMPARE_COLOR(feedback->decoration().focusedBorder.color, highlight);
    QTest::touchEvent(field, touch.get()).release(2, b);
    unhover(field);
    // Looks at the whole set this time, the mouse pointer included, since nothing may be left
    // behind.
    QVERIFY(feedback->pointersDown().isEmpty());
    QVERIFY(!feedback->active());
    COMPARE_COLOR(feedback->decoration().enabledBorder.color, rgba(P::outline));

    // A cancelled touch sequence releases its pointers as well.
    QTest::touchEvent(field, touch.get()).press(3, a);
    QCOMPARE(touchesDown().size(), 1);
    // The event is built without any touch points, so the pointers cannot be released by id; all
    // touches still held have to be dropped.
    QTouchEvent cancel(QEvent::TouchCancel, touch.get());
    QCoreApplication::sendEvent(field, &cancel);
    unhover(field);
    QVERIFY(touchesDown().isEmpty());
    QVERIFY(!feedback->active());
}

void TestTheme::dropdownHoverAndPopup() {
    auto *feedback = new OrvelDropdownFeedback([](const OrvelInputDecoration &) {
        auto *combo = new QComboBox;
        combo->addItems({QStringLiteral("English"), QStringLiteral("Русский")});
        return combo;
    });
    Host host(feedback, {300, 100});
    auto *combo = qobject_cast<QComboBox *>(feedback->field());
    QSignalSpy changed(feedback, &OrvelDropdownFeedback::decorationChanged);
    const QPoint edge(0, combo->height() / 2);
    COMPARE_COLOR(host.at(edge), rgba(P::outline));

    hover(combo);
    // The new decoration arrives with the event and the pixel is read without settling: unlike the
    // buttons, the drop-down's border changes in one step.
    QCOMPARE(changed.count(), 1);
    // The highlight is 65 % opaque and lies over the field's surface fill, which is why it is
    // blended with that and not with the page colour.
    COMPARE_COLOR(host.at(edge), orvelBlendOver(rgba(P::surface), rgba(P::lightAccent, 0.65)));
    unhover(combo);
    QCOMPARE(changed.count(), 2);
    COMPARE_COLOR(host.at(edge), rgba(P::outline));

    // Pressing opens the popup, which takes the release; closing it ends the press.
    QTest::mousePress(combo, Qt::LeftButton, {}, QPoint(20, 10));
    QVERIFY(feedback->pointersDown().contains(OrvelDropdownFeedback::kMousePointer));
    QTRY_VERIFY(combo->view()->isVisible());
    combo->hidePopup();
    // No release was sent to the combo box, so becoming idle here has to come from the closing of
    // the popup.
    QTRY_VERIFY(!feedback->active());

    // A finger opens the drop-down as the mouse does, and is counted while it is down.
    std::unique_ptr<QPointingDevice> touch(QTest::createTouchDevice());
    QTest::touchEvent(combo, touch.get()).press(7, QPoint(20, 10));
    // The number is the touch point's id, chosen freely in the press above; it differs from the
    // ids used in other tests only for easier reading.
    QVERIFY(feedback->pointersDown().contains(7));
    QTRY_VERIFY(combo->view()->isVisible());
    // The popup takes the rest of the sequence; once it closes no pointer is left down.
    QTest::touchEvent(combo, touch.get()).release(7, QPoint(20, 10));
    combo->hidePopup();
    QTRY_VERIFY(!feedback->active());
    QVERIFY(feedback->pointersDown().isEmpty());
}

void TestTheme::panelLayoutAndLook() {
    auto *panel = new OrvelPanel;
    auto *content = new QLabel(QStringLiteral("DNS"));
    panel->contentLayout()->addWidget(content);
    Host host(panel, {260, 120});
    QCOMPARE(content->geometry().topLeft(), QPoint(18, 18));
    // QRect::right() is the last column inside, hence the extra 1. In a panel 220 wide the content
    // ends at column 201, and 220 - 201 - 1 = 18.
    QCOMPARE(panel->width() - content->geometry().right() - 1, 18);
    COMPARE_COLOR(host.at(QPoint(0, panel->height() / 2)), rgba(P::outline));
    // Column 0 holds the border and column 2 is already fill; the corner pixel below belongs to
    // the page because the outline is rounded.
    COMPARE_COLOR(host.at(QPoint(2, panel->height() / 2)), rgba(P::surface));
    COMPARE_COLOR(host.at(QPoint(1, 1)), rgba(P::pageBackground));
}

void TestTheme::labelRowAndHeading() {
    QPixmap square(32, 32);
    // The icon starts out black, so light accent in the grab can come only from recolouring.
    square.fill(Qt::black);
    auto *label = new OrvelLabel(QIcon(square), QStringLiteral("Routing rules"));
    Host host(label);
    QCOMPARE(label->accessibleName(), QStringLiteral("Routing rules"));
    label->setText(QStringLiteral("Правила"));
    QCOMPARE(label->accessibleName(), QStringLiteral("Правила"));
    QCOMPARE(label->textLabel()->font().weight(), QFont::DemiBold);
    // The icon is recoloured to light accent, the text starts after a gap of 10.
    COMPARE_COLOR(host.at(QPoint(9, label->height() / 2)), rgba(P::lightAccent));
    // An icon 18 wide plus the gap of 10 puts the text at 28; the pixel checked above, x = 9, is
    // the middle of that icon.
    QCOMPARE(label->textLabel()->geometry().left(), 28);
    QCOMPARE(label->textLabel()->sizePolicy().horizontalPolicy(), QSizePolicy::Expanding);

    OrvelHeading heading(QStringLiteral("Settings"));
    // The spacing is negative, -0.6 px, so adding 0.6 should give about zero. The small allowance
    // covers the rounding of the stored value.
    QVERIFY(std::abs(heading.font().letterSpacing() + 0.6) < 0.02);
    QCOMPARE(heading.font().letterSpacingType(), QFont::AbsoluteSpacing);
    QCOMPARE(heading.contentsMargins().bottom(), 24);
    // The space below the heading is part of its own size, so a layout needs no extra gap after
    // it.
    QCOMPARE(heading.sizeHint().height(), QFontMetrics(heading.font()).height() + 24);
}

void TestTheme::logoStaysInsideItsBox_data() {
    QTest::addColumn<qreal>("dpr");
    QTest::newRow("1x") << 1.0;
    QTest::newRow("2x") << 2.0;
}

void TestTheme::logoStaysInsideItsBox() {
    QFETCH(qreal, dpr);
    const QImage image = logoImage(dpr);
    const QRect bounds = opaqueBounds(image);
    // The drawing fills its design box (37, 15, 187 x 268) and never leaves it.
    const QRectF box(37 * dpr, 15 * dpr, 187 * dpr, 268 * dpr);
    // right() and bottom() name the last pixel inside. At 1x the box ends at 37 + 187 = 224, so
    // column 223 is the last one allowed, and row 282 by the same count.
    QVERIFY2(bounds.left() >= std::floor(box.left()) && bounds.top() >= std::floor(box.top()) &&
                 bounds.right() < std::ceil(box.right()) &&
                 bounds.bottom() < std::ceil(box.bottom()),
             qPrintable(QStringLiteral("%1,%2 %3x%4")
                            .arg(bounds.x())
                            .arg(bounds.y())
                            .arg(bounds.width())
                            .arg(bounds.height())));
    // The other half of the check: the drawing must also come within 2 design units of all four
    // sides, or a logo that was too small would pass.
    QVERIFY(bounds.left() <= box.left() + 2 * dpr);
    QVERIFY(bounds.top() <= box.top() + 2 * dpr);
    QVERIFY(bounds.right() >= box.right() - 2 * dpr);
    QVERIFY(bounds.bottom() >= box.bottom() - 2 * dpr);
    // Outside the box's corners is transparent.
    QCOMPARE(qAlpha(image.pixel(QPoint(40, 20) * dpr)), 0);
    QCOMPARE(qAlpha(image.pixel(QPoint(220, 280) * dpr)), 0);
}

void TestTheme::logoColours() {
    // At a ratio of 1 pixels and design coordinates coincide, so the points below can be read
    // straight from the drawing.
    const QImage image = logoImage(1.0);
    // The last circle drawn lies on top: its centre shows the gloss at that point.
    const OrvelLogoCircle &last = orvelLogoCircles().back();
    QCOMPARE(int(orvelLogoCircles().size()), 16);
    const QPointF gradientCentre = last.center + QPointF(-0.4, -0.48) * last.radius;
    // The gradient's centre lies up and to the left of the circle's. The offset is about 0.625
    // radii and the gradient radius 1.88 radii, so t is about 0.33 for any circle size, between
    // the light and middle stops.
    const qreal t = QLineF(gradientCentre, last.center).length() / (0.94 * 2 * last.radius);
    COMPARE_COLOR(image.pixelColor(last.center.toPoint()), glossAt(t));
    // The upper left of each circle is lighter than its lower right.
    const QColor upper = image.pixelColor((last.center + QPointF(-8, -10)).toPoint());
    const QColor lower = image.pixelColor((last.center + QPointF(14, 16)).toPoint());
    // The offset gradient centre makes the upper left brighter; the margin of 20 keeps rounding
    // from deciding the result.
    QVERIFY(upper.lightness() > lower.lightness() + 20);
    // Leaves above the body, the lighter highlight inside the left leaf.
    COMPARE_COLOR(image.pixelColor(185, 58), rgba(0xFF446943));
    COMPARE_COLOR(image.pixelColor(75, 60), rgba(0xFF446943));
    COMPARE_COLOR(image.pixelColor(140, 30), rgba(0xFF446943));
    COMPARE_COLOR(image.pixelColor(106, 48), rgba(0xFF6A8A4D));
    // The body covers the stem point.
    QVERIFY(image.pixelColor(130, 91).red() > 200);
}

// The squares and the wide box are limited by their height and the tall box by its width, so both
// branches of the fit are covered.
void TestTheme::markKeepsProportionsAndCentres_data() {
    QTest::addColumn<QSize>("box");
    QTest::newRow("square 78") << QSize(78, 78);
    QTest::newRow("square 52") << QSize(52, 52);
    QTest::newRow("wide") << QSize(200, 100);
    QTest::newRow("tall") << QSize(60, 300);
}

void TestTheme::markKeepsProportionsAndCentres() {
    QFETCH(QSize, box);
    OrvelMark mark(box.width());
    mark.setFixedSize(box);
    // The hint follows the size given to the constructor, not the fixed size: the wide box expects
    // 200 x 200.
    QCOMPARE(mark.sizeHint(), QSize(box.width(), box.width()));
    QImage image(box, QImage::Format_ARGB32);
    image.fill(Qt::transparent);
    // Leaving out the window background flag keeps the image transparent around the mark, which
    // opaqueBounds() relies on.
    mark.render(&image, {}, {}, QWidget::DrawChildren);
    const QRect drawn = opaqueBounds(image);
    // The smaller ratio wins so that the whole mark fits: 200 x 100 gives 100 / 268, a mark about
    // 70 x 100, and 60 x 300 gives 60 / 187, about 60 x 86.
    const qreal scale = std::min(box.width() / 187.0, box.height() / 268.0);
    QVERIFY2(std::abs(drawn.width() - 187 * scale) <= 2.0,
             qPrintable(QString::number(drawn.width())));
    QVERIFY2(std::abs(drawn.height() - 268 * scale) <= 2.0,
             qPrintable(QString::number(drawn.height())));
    QVERIFY(std::abs(QRectF(drawn).center().x() - box.width() / 2.0) <= 1.5);
    QVERIFY(std::abs(QRectF(drawn).center().y() - box.height() / 2.0) <= 1.5);
}

void TestTheme::backdropPlacementAndOpacity() {
    const QSize page(380, 612);
    QImage image(page, QImage::Format_ARGB32);
    image.fill(Qt::transparent);
    {
        // The inner scope ends the painter before the image is read.
        QPainter p(&image);
        paintOrvelBackdrop(p, QSizeF(page));
    }
    // The design's 240 units span 98 % of the page width: 0.98 * 380 / 240 is about 1.55 pixels
    // per unit.
    const qreal scale = 0.98 * page.width() / 240.0;
    const auto toPage = [&](QPointF design) {
        // Design point (10, 15) is the anchor and lands at 16 % of the width and 5.5 % of the
        // height, here (60.8, 33.66).
        return QPointF(0.16 * page.width() + (design.x() - 10) * scale,
                       0.055 * page.height() + (design.y() - 15) * scale);
    };
    // A circle's centre carries the logo at 16 % opacity, overlapping circles not adding up.
    for (const OrvelLogoCircle &c : orvelLogoCircles()) {
        const QPointF at = toPage(c.center);
        // Circles past the right edge are cut off by the page, and asking the image for a pixel
        // outside it is invalid, so they are left out.
        if (at.x() < page.width() - 1) {
            QVERIFY(std::abs(qAlpha(image.pixel(at.toPoint())) - 41) <= 2);
        }
    }
    // Searching the whole image also covers places where shapes overlap. 16 % of 255 is 41, while
    // two layers painted separately would reach about 75.
    int maxAlpha = 0;
    for (int y = 0; y < page.height(); ++y) {
        for (int x = 0; x < page.width(); ++x) {
            maxAlpha = std::max(maxAlpha, qAlpha(image.pixel(x, y)));
        }
    }
    QVERIFY2(std::abs(maxAlpha - 41) <= 2, qPrintable(QString::number(maxAlpha)));
    // Nothing above or left of the clipped design rectangle.
    const QPointF topLeft = toPage(QPointF(10, 15));
    const QRect drawn = opaqueBounds(image);
    QVERIFY(drawn.left() >= std::floor(topLeft.x()));
    QVERIFY(drawn.top() >= std::floor(topLeft.y()));
}

void TestTheme::backdropIgnoresPointerAndAccessibility() {
    QWidget page;
    page.resize(380, 600);
    int taps = 0;
    auto *below = new OrvelTapSurface(new QLabel(QStringLiteral("Card")), &page);
    below->setOnTap([&taps] { ++taps; });
    below->setGeometry(20, 100, 340, 80);
    // Covers the whole page and is raised above the card, so it lies between the pointer and the
    // card at the tested point.
    auto *backdrop = new OrvelBackdrop(&page);
    backdrop->setGeometry(page.rect());
    backdrop->raise();
    page.show();
    QVERIFY(QTest::qWaitForWindowExposed(&page));
    // The pointer reaches the card under the backdrop.
    QWidget *hit = page.childAt(QPoint(100, 140));
    // The topmost hit may be the label inside the card, so a descendant counts too. childAt()
    // passes over widgets that are transparent for mouse events.
    QVERIFY(hit == below || below->isAncestorOf(hit));
    QTest::mouseClick(below, Qt::LeftButton, {}, QPoint(10, 10));
    QCOMPARE(taps, 1);
    QAccessibleInterface *iface = QAccessible::queryAccessibleInterface(backdrop);
    QVERIFY(iface);
    // Screen readers skip invisible objects. Together with the empty name, this keeps the
    // decoration from being announced although it is shown.
    QVERIFY(iface->state().invisible);
    QVERIFY(iface->text(QAccessible::Name).isEmpty());
    QCOMPARE(backdrop->focusPolicy(), Qt::NoFocus);
}

// The caret of a focused field stops blinking after a quiet spell (the blink timer is the only
// thing that wakes an idle sign-in screen) and blinks again at the next key, click or focus.
void TestTheme::caretRestsAfterIdleAndWakesOnInput() {
    QStyleHints *hints = QGuiApplication::styleHints();
    const int flashTime = hints->cursorFlashTime();
    // A flash time of 0 means no blinking, and then resting and blinking could not be told apart.
    QVERIFY(flashTime > 0);
    QWidget window;
    auto *layout = new QVBoxLayout(&window);
    auto *field = new QLineEdit(&window);
    auto *other = new QLineEdit(&window);
    layout->addWidget(field);
    layout->addWidget(other);
    window.show();
    QApplication::setActiveWindow(&window);
    QVERIFY(QTest::qWaitForWindowActive(&window));
    field->setFocus();
    {
        // A quiet spell of 150 ms keeps the test short. The object acts on the application-wide
        // hint, so it lives in its own scope.
        CaretRest rest(std::chrono::milliseconds(150));
        QTRY_VERIFY_WITH_TIMEOUT(rest.resting(), 2000);
        QCOMPARE(hints->cursorFlashTime(), 0);

        for (const auto &wake : std::vector<std::function<void()>>{
                 [&] { QTest::keyClick(field, Qt::Key_A); },
                 [&] { QTest::mouseClick(field, Qt::LeftButton); }, [&] { other->setFocus(); }}) {
            // Each way of waking starts from a resting caret, so the loop waits for the rest to
            // return before the next one.
            QTRY_VERIFY_WITH_TIMEOUT(rest.resting(), 2000);
            wake();
            // Checked right after the input, with no wait: the wake has to happen while the event
            // is being handled.
            QVERIFY(!rest.resting());
            QCOMPARE(hints->cursorFlashTime(), flashTime);
        }
        // Makes sure the object is destroyed while resting, the case in which the flash time is 0
        // and has to be put back.
        QTRY_VERIFY_WITH_TIMEOUT(rest.resting(), 2000);
    }
    // Gone while resting: the blink is back for whatever comes after.
    QCOMPARE(hints->cursorFlashTime(), flashTime);
}

QTEST_MAIN(TestTheme)
#include "test_theme.moc"
