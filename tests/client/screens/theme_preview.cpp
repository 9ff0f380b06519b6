// Renders every themed piece offscreen, in its idle and interaction states, to PNG files.

#include "client/screens/orvel_widgets.h"
#include "client/screens/theme.h"

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QEnterEvent>
#include <QGridLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QRadioButton>
#include <QTimer>
#include <QVBoxLayout>

using namespace orvel;

namespace {

// Draws a black ring with a stroke through its top on a transparent ground, so the samples need no
// image file.
QIcon sampleIcon() {
    QPixmap pm(48, 48);
    pm.fill(Qt::transparent);
    QPainter p(&pm);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(QPen(Qt::black, 5));
    p.drawEllipse(QRectF(8, 8, 32, 32));
    p.drawLine(24, 2, 24, 18);
    return QIcon(pm);
}

// Sends the enter event straight to the widget. No real pointer is involved, so several widgets
// can look hovered in the same picture.
void hover(QWidget *w) {
    QEnterEvent enter(QPointF(5, 5), QPointF(5, 5), QPointF(5, 5));
    QCoreApplication::sendEvent(w, &enter);
}

// No release follows, so the widget is still held down when the picture is taken.
void press(QWidget *w) {
    QMouseEvent e(QEvent::MouseButtonPress, QPointF(5, 5), QPointF(5, 5), Qt::LeftButton,
                  Qt::LeftButton, Qt::NoModifier);
    QCoreApplication::sendEvent(w, &e);
}

// The label has no parent here; the layout it is added to hands it to that layout's widget, which
// then owns it.
QLabel *caption(const QString &text) {
    auto *l = new QLabel(text);
    setOrvelRole(l, OrvelRole::muted);
    return l;
}

void settle() {
    // Lets the 120 ms feedback animations finish.
    QEventLoop loop;
    // 300 ms leaves a margin over the 120 ms animations. The nested loop keeps timers and repaints
    // running meanwhile, which a plain sleep would not.
    QTimer::singleShot(300, &loop, &QEventLoop::quit);
    loop.exec();
}

} // namespace

int main(int argc, char **argv) {
    QApplication app(argc, argv);
    installOrvelVpnTheme(app);
    const QString prefix =
        argc > 1 ? QString::fromLocal8Bit(argv[1]) : QStringLiteral("/tmp/theme-");
    // The pixel ratio becomes part of the name: 1 gives "@1x.png" and 2 gives "@2x.png". A ratio
    // of 1.5 rounds to 2 and shares the second name.
    const QString suffix = QStringLiteral("@%1x.png").arg(qRound(app.devicePixelRatio()));

    // 1. A page: backdrop, heading, panel with a label row and a switch, tap surfaces, fields.
    QWidget page;
    page.setFixedSize(380, 660);
    page.setAutoFillBackground(true);
    // The backdrop stays out of the layout and is sized by hand, which works because the page
    // already has its fixed size. As the first child it lies beneath the widgets added later.
    auto *backdrop = new OrvelBackdrop(&page);
    backdrop->setGeometry(page.rect());
    auto *column = new QVBoxLayout(&page);
    column->setContentsMargins(20, 20, 20, 20);
    column->setSpacing(10);
    column->addWidget(new OrvelHeading(QStringLiteral("Settings")));
    auto *panel = new OrvelPanel;
    auto *labelRow = new QHBoxLayout;
    labelRow->addWidget(new OrvelLabel(sampleIcon(), QStringLiteral("Routing rules")));
    auto *sw = new OrvelSwitch;
    sw->setChecked(true);
    labelRow->addWidget(sw);
    auto *sw2 = new OrvelSwitch;
    labelRow->addWidget(sw2);
    panel->contentLayout()->addLayout(labelRow);
    auto *check = new QCheckBox(QStringLiteral("TCP / REALITY"));
    check->setChecked(true);
    panel->contentLayout()->addWidget(check);
    panel->contentLayout()->addWidget(new QCheckBox(QStringLiteral("WebSocket / TLS")));
    auto *radio = new QRadioButton(QStringLiteral("Exclude"));
    radio->setChecked(true);
    panel->contentLayout()->addWidget(radio);
    column->addWidget(panel);

    auto *tapIdle =
        new OrvelTapSurface(new OrvelLabel(sampleIcon(), QStringLiteral("Devices  2 / 10")));
    // The handler does nothing, but it has to be set: the surface labelled as not tappable further
    // down differs by having none.
    tapIdle->setOnTap([] {});
    column->addWidget(tapIdle);
    auto *tapHover =
        new OrvelTapSurface(new OrvelLabel(sampleIcon(), QStringLiteral("Hovered tile")));
    tapHover->setOnTap([] {});
    // This tile also carries its own background and idle border colours, so the picture shows
    // hover feedback over custom colours rather than the default ones.
    tapHover->setBackgroundColor(orvelColor(OrvelPalette::selectedTile));
    tapHover->setIdleBorderColor(orvelColor(OrvelPalette::accent));
    column->addWidget(tapHover);
    auto *tapNone =
        new OrvelTapSurface(new OrvelLabel(sampleIcon(), QStringLiteral("Not tappable, hovered")));
    column->addWidget(tapNone);

    auto *fieldLabel = new QLabel(QStringLiteral("E-mail"));
    setOrvelRole(fieldLabel, OrvelRole::fieldLabel);
    column->addWidget(fieldLabel);
    auto *email = new QLineEdit;
    email->setPlaceholderText(QStringLiteral("you@example.com"));
    column->addWidget(email);
    auto *password = new QLineEdit(QStringLiteral("secret"));
    password->setEchoMode(QLineEdit::Password);
    column->addWidget(password);
    // The builder lambda makes the combo box and ignores the decoration it is handed. The hover
    // below goes to dropdown->field(), not to the wrapper itself.
    auto *dropdown = new OrvelDropdownFeedback([](const OrvelInputDecoration &) {
        auto *combo = new QComboBox;
        combo->addItems({QStringLiteral("Cloudflare · 1.1.1.1"), QStringLiteral("Automatic")});
        return combo;
    });
    column->addWidget(dropdown);
    column->addStretch(1);
    page.show();
    password->setFocus();
    QApplication::setActiveWindow(&page);
    // A widget has keyboard focus only while its window is active, so focus is asked for again
    // once the page has been activated.
    password->setFocus();
    hover(tapHover);
    // Hovered on purpose although it has no tap handler, to show what such a surface does under
    // the pointer.
    hover(tapNone);
    hover(dropdown->field());
    settle();
    page.grab().save(prefix + QStringLiteral("page") + suffix);

    // 2. Buttons in every kind and state.
    QWidget buttons;
    // Only the width is fixed; the height follows from the rows of the grid.
    buttons.setFixedWidth(380);
    buttons.setAutoFillBackground(true);
    auto *grid = new QGridLayout(&buttons);
    grid->setContentsMargins(16, 16, 16, 16);
    grid->setHorizontalSpacing(12);
    grid->setVerticalSpacing(10);
    const std::pair<OrvelButtonKind, QString> kinds[] = {
        {OrvelButtonKind::main, QStringLiteral("Connect")},
        {OrvelButtonKind::filled, QStringLiteral("Retry")},
        {OrvelButtonKind::outlined, QStringLiteral("Sign out")},
        {OrvelButtonKind::text, QStringLiteral("Renew")},
    };
    grid->addWidget(caption(QStringLiteral("idle")), 0, 0);
    grid->addWidget(caption(QStringLiteral("hovered")), 0, 1);
    grid->addWidget(caption(QStringLiteral("disabled")), 0, 2);
    // Row 0 holds the captions, so the four kinds take rows 1 to 4, the icon row 5 and the pressed
    // button row 6.
    int rowIndex = 1;
    std::vector<QWidget *> toHover, toPress;
    for (const auto &[kind, text] : kinds) {
        auto *idle = new OrvelButton(kind, text);
        auto *hovered = new OrvelButton(kind, text);
        auto *disabled = new OrvelButton(kind, text);
        disabled->setEnabled(false);
        // Expanding width lets the buttons fill their columns, so the three states can be compared
        // at equal size.
        for (auto *b : {idle, hovered, disabled}) {
            b->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
        }
        grid->addWidget(idle, rowIndex, 0);
        grid->addWidget(hovered, rowIndex, 1);
        grid->addWidget(disabled, rowIndex, 2);
        toHover.push_back(hovered);
        // Disabled buttons get the enter event too, so any hover reaction they have would show up
        // in the picture.
        toHover.push_back(disabled);
        ++rowIndex;
    }
    auto *iconRow = new QHBoxLayout;
    auto *iconIdle = new OrvelButton(OrvelButtonKind::icon, sampleIcon(), QString());
    auto *iconHover = new OrvelButton(OrvelButtonKind::icon, sampleIcon(), QString());
    auto *iconFocus = new OrvelButton(OrvelButtonKind::icon, sampleIcon(), QString());
    auto *withIcon =
        new OrvelButton(OrvelButtonKind::outlined, sampleIcon(), QStringLiteral("Log out"));
    auto *pressed = new OrvelButton(OrvelButtonKind::main, QStringLiteral("Pressed"));
    iconRow->addWidget(iconIdle);
    iconRow->addWidget(iconHover);
    iconRow->addWidget(iconFocus);
    iconRow->addWidget(withIcon, 1);
    grid->addLayout(iconRow, rowIndex++, 0, 1, 3);
    grid->addWidget(pressed, rowIndex++, 0, 1, 3);
    toHover.push_back(iconHover);
    buttons.show();
    QApplication::setActiveWindow(&buttons);
    // Focus comes after the window is shown and activated, since the focused look depends on an
    // active window. This button is left out of toHover to show focus alone.
    iconFocus->setFocus();
    for (auto *w : toHover) {
        hover(w);
    }
    // Pressed before settle() so that the press feedback has finished by the time of the grab.
    press(pressed);
    settle();
    buttons.grab().save(prefix + QStringLiteral("buttons") + suffix);

    // 3. Card, dialog and snack bar.
    QWidget surfaces;
    surfaces.setFixedWidth(380);
    surfaces.setAutoFillBackground(true);
    auto *sl = new QVBoxLayout(&surfaces);
    sl->setContentsMargins(16, 16, 16, 16);
    sl->setSpacing(14);
    auto *card = new QFrame;
    // The card, dialog, snack bar and error below are plain frames and labels; the role set on
    // each is what tells them apart for the theme.
    setOrvelRole(card, OrvelRole::card);
    auto *cardLayout = new QVBoxLayout(card);
    cardLayout->addWidget(new QLabel(QStringLiteral("A card on the page")));
    card->setMinimumHeight(70);
    sl->addWidget(card);
    auto *dialog = new QFrame;
    setOrvelRole(dialog, OrvelRole::dialog);
    auto *dl = new QVBoxLayout(dialog);
    dl->setContentsMargins(24, 22, 24, 16);
    auto *title = new QLabel(QStringLiteral("Remove device"));
    setOrvelRole(title, OrvelRole::dialogTitle);
    auto *content = new QLabel(QStringLiteral("Work laptop"));
    setOrvelRole(content, OrvelRole::dialogContent);
    dl->addWidget(title);
    dl->addWidget(content);
    auto *actions = new QHBoxLayout;
    actions->addStretch(1);
    actions->addWidget(new OrvelButton(OrvelButtonKind::text, QStringLiteral("Cancel")));
    actions->addWidget(new OrvelButton(OrvelButtonKind::text, QStringLiteral("Remove")));
    dl->addLayout(actions);
    sl->addWidget(dialog);
    auto *snack = new QFrame;
    setOrvelRole(snack, OrvelRole::snackBar);
    auto *snl = new QHBoxLayout(snack);
    snl->setContentsMargins(16, 12, 16, 12);
    snl->addWidget(new QLabel(QStringLiteral("Could not start the VPN core")));
    sl->addWidget(snack);
    auto *err = new QLabel(QStringLiteral("Wrong e-mail or password"));
    setOrvelRole(err, OrvelRole::error);
    sl->addWidget(err);
    surfaces.show();
    settle();
    surfaces.grab().save(prefix + QStringLiteral("surfaces") + suffix);

    // 4. The mark at its sizes, a non-square box, and large.
    QWidget marks;
    marks.setAutoFillBackground(true);
    auto *ml = new QHBoxLayout(&marks);
    ml->addWidget(new OrvelMark(52), 0, Qt::AlignTop);
    ml->addWidget(new OrvelMark(78), 0, Qt::AlignTop);
    auto *wide = new OrvelMark(90);
    // The box is wider than the mark's size of 90, which shows how the mark is placed when width
    // and height differ. The background colour makes the edges of the box visible.
    wide->setFixedSize(160, 90);
    wide->setStyleSheet(QStringLiteral("background: #2b2832"));
    // Asks for the style sheet background to be drawn, which a custom QWidget subclass does not
    // get by default.
    wide->setAttribute(Qt::WA_StyledBackground);
    ml->addWidget(wide, 0, Qt::AlignTop);
    ml->addWidget(new OrvelMark(300));
    marks.show();
    settle();
    marks.grab().save(prefix + QStringLiteral("marks") + suffix);

    // 5. The logo alone in design coordinates, on a transparent canvas.
    const qreal dpr = app.devicePixelRatio();
    // The size is in device pixels: at a ratio of 2 the image is 520 by 600. Setting the ratio on
    // the image lets the painting below keep using 260 by 300 logical units.
    QImage logo(QSize(260, 300) * dpr, QImage::Format_ARGB32_Premultiplied);
    logo.setDevicePixelRatio(dpr);
    // A new QImage has undefined pixels, so it must be cleared before anything is painted over it.
    logo.fill(Qt::transparent);
    {
        // The painter lives in its own block so that it has ended before the image is saved.
        QPainter p(&logo);
        paintLogoMark(p);
        // A pen of width 0 is cosmetic: it stays one pixel wide at any scale. The faint white
        // frame marks the logo's design box.
        p.setPen(QPen(QColor(255, 255, 255, 60), 0));
        p.drawRect(OrvelLogo::box());
    }
    logo.save(prefix + QStringLiteral("logo") + suffix);
    return 0;
}
