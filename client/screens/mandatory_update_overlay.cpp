/*
 * Draws the update prompt as a dimmed layer with a centred card over the whole window, and turns
 * an AppUpdateState into texts, visibility and keyboard focus. Changes of state or language end in
 * _apply, which decides whether the prompt shows, builds the card on first need and refills its
 * widgets. Service changes arrive through _follow, which slows down changes of progress alone to
 * the screen's frame rate. Clicks, Escape and back requests travel the other way, through _update
 * and _later into two callbacks, and the card changes only when a new state comes back. m_showing
 * keeps the last decision and gates visibility, back handling and focus.
 */
#include "client/screens/mandatory_update_overlay.h"

#include "client/core/async.h"
#include "client/core/clock.h"
#include "client/screens/navigator.h"
#include "client/screens/orvel_widgets.h"
#include "client/screens/theme.h"
#include "client/updates/app_update_service.h"

#include <QApplication>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QPainter>
#include <QPainterPath>
#include <QPointer>
#include <QProgressBar>
#include <QScreen>
#include <QScrollArea>
#include <QStyleOption>
#include <QTimer>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>

namespace orvel {

namespace {

using P = OrvelPalette;

constexpr int kCardMaxWidth = 440;
constexpr int kWindowMargin = 16;
constexpr qreal kBackdropOpacity = 0.88;

// The match is exact: "ru" selects Russian, while an empty code, "ru_RU" or anything else gets the
// English texts.
bool isRussian(const QString &language) {
    return language == QLatin1String("ru");
}

// A one-line label that elides its text instead of widening the card.
class ElidedLabel : public QLabel {
public:
    using QLabel::QLabel;

    // A plain label asks for its full text width as the minimum, which would stop a layout from
    // squeezing it. Capping it at 48 allows that: a hint of 120 becomes 48, one of 30 stays 30.
    QSize minimumSizeHint() const override {
        const QSize hint = QLabel::minimumSizeHint();
        return {std::min(hint.width(), 48), hint.height()};
    }

protected:
    // Replaces QLabel's painting entirely, so the style sheet's background and border have to be
    // drawn by hand through PE_Widget before the text.
    void paintEvent(QPaintEvent *) override {
        QPainter p(this);
        QStyleOption option;
        option.initFrom(this);
        style()->drawPrimitive(QStyle::PE_Widget, &option, &p, this);
        const QRect area = contentsRect();
        p.setPen(palette().color(QPalette::WindowText));
        p.setFont(font());
        // Shortening happens only while painting. text() keeps the full string, which _layoutChips
        // measures and _apply copies into the tooltip and accessible name.
        p.drawText(area, int(alignment()),
                   fontMetrics().elidedText(text(), Qt::ElideRight, area.width()));
    }
};

// A small indicator that turns while it is shown.
class Spinner : public QWidget {
public:
    explicit Spinner(QWidget *parent = nullptr) : QWidget(parent) {
        setFixedSize(20, 20);
        // Steps of 6 degrees every 16 ms make a full turn in 60 steps, a little under a second.
        m_timer.setInterval(16);
        connect(&m_timer, &QTimer::timeout, this, [this] {
            m_angle = (m_angle + 6) % 360;
            update();
        });
        setAttribute(Qt::WA_TransparentForMouseEvents);
    }

protected:
    // The timer runs only between show and hide events. Hiding the install area hides this child
    // too, so an idle overlay causes no wake-ups.
    void showEvent(QShowEvent *) override { m_timer.start(); }
    void hideEvent(QHideEvent *) override { m_timer.stop(); }
    void paintEvent(QPaintEvent *) override {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        // The pen is centred on the path, so half of its 2.5 px width falls outside. The inset
        // keeps the ring unclipped.
        const QRectF r = QRectF(rect()).adjusted(2.5, 2.5, -2.5, -2.5);
        p.setPen(QPen(orvelColor(P::outline), 2.5));
        p.drawEllipse(r);
        p.setPen(QPen(orvelColor(P::lightAccent), 2.5, Qt::SolidLine, Qt::RoundCap));
        // Qt counts angles in sixteenths of a degree, counter-clockwise, so negating the growing
        // angle makes the arc turn clockwise.
        p.drawArc(r, -m_angle * 16, 100 * 16);
    }

private:
    QTimer m_timer;
    int m_angle = 0;
};

// The circular accent badge with two turning arrows.
class UpdateBadge : public QWidget {
public:
    explicit UpdateBadge(QWidget *parent = nullptr) : QWidget(parent) {
        setFixedSize(64, 64);
        setAttribute(Qt::WA_TransparentForMouseEvents);
    }

protected:
    void paintEvent(QPaintEvent *) override {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        p.setPen(Qt::NoPen);
        p.setBrush(orvelColor(P::accent));
        p.drawEllipse(rect());
        const QPointF c = QRectF(rect()).center();
        const qreal radius = 14;
        const QRectF arc(c.x() - radius, c.y() - radius, 2 * radius, 2 * radius);
        const QPen line(orvelColor(P::onAccent), 3, Qt::SolidLine, Qt::RoundCap);
        for (int half = 0; half < 2; ++half) {
            // The arcs run from 20 to 160 and from 200 to 340 degrees. The two 40-degree gaps
            // between them leave room for the arrow heads.
            const qreal start = 20 + 180 * half;
            p.setPen(line);
            p.setBrush(Qt::NoBrush);
            p.drawArc(arc, int(start * 16), 140 * 16);
            // Arrow head at the end of the arc, pointing along it.
            const qreal end = qDegreesToRadians(start + 140);
            // Sine is subtracted because screen y grows downwards while arc angles grow
            // counter-clockwise.
            const QPointF tip(c.x() + radius * std::cos(end), c.y() - radius * std::sin(end));
            // This is the derivative of the point on the circle by its angle, a unit vector in the
            // direction the arc is drawn. `out` is the matching unit vector away from the centre.
            const QPointF along(-std::sin(end), -std::cos(end));
            const QPointF out(std::cos(end), -std::sin(end));
            QPainterPath head;
            // The apex lies 5 px beyond the end of the arc and the base corners 5 px to either
            // side of it, giving a triangle 10 wide and 5 long.
            head.moveTo(tip + along * 5);
            head.lineTo(tip - out * 5);
            head.lineTo(tip + out * 5);
            head.closeSubpath();
            p.setPen(Qt::NoPen);
            p.setBrush(orvelColor(P::onAccent));
            p.drawPath(head);
        }
    }
};

// A downward arrow over a tray, for the main button (tinted by the button).
QIcon downloadIcon() {
    QPixmap pixmap(48, 48);
    pixmap.fill(Qt::transparent);
    QPainter p(&pixmap);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(QPen(Qt::white, 4.5, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    p.drawLine(QPointF(24, 7), QPointF(24, 30));
    p.drawPolyline(QPolygonF({QPointF(14, 21), QPointF(24, 31), QPointF(34, 21)}));
    p.drawPolyline(QPolygonF({QPointF(9, 33), QPointF(9, 40), QPointF(39, 40), QPointF(39, 33)}));
    // Painting must be finished before the pixmap is handed to the icon, since the painter would
    // otherwise still be active on it.
    p.end();
    return QIcon(pixmap);
}

// The label comes back without text; _apply fills it on each pass. Word wrap lets a long text make
// the card taller instead of wider.
QLabel *wrappedLabel(QWidget *parent, const char *name, int px, QFont::Weight weight, QRgb color) {
    auto *label = new QLabel(parent);
    label->setObjectName(QLatin1String(name));
    // Server texts are shown as they are, never interpreted as markup.
    label->setTextFormat(Qt::PlainText);
    label->setWordWrap(true);
    label->setFont(orvelFont(px, weight));
    QPalette palette = label->palette();
    palette.setColor(QPalette::WindowText, orvelColor(color));
    label->setPalette(palette);
    label->setStyleSheet(QStringLiteral("color: %1;").arg(orvelColor(color).name()));
    return label;
}

// The result is really an ElidedLabel. _layoutChips and _apply cast m_currentChip and m_newChip
// back without a check, so both must be made here.
QWidget *chip(QWidget *parent, const char *name) {
    auto *label = new ElidedLabel(parent);
    label->setObjectName(QLatin1String(name));
    label->setTextFormat(Qt::PlainText);
    label->setFont(orvelFont(13, QFont::DemiBold));
    label->setAlignment(Qt::AlignCenter);
    // The 10 px side padding and the 1 px border are repeated as numbers in _layoutChips. Change
    // them together, or the choice between row and column will be made on a wrong width.
    label->setStyleSheet(QStringLiteral("background-color: %1; color: %2; border: 1px solid %3;"
                                        " border-radius: 13px; padding: 5px 10px;")
                             .arg(orvelColor(P::raisedSurface).name(), orvelColor(P::text).name(),
                                  orvelColor(P::outline).name()));
    label->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
    return label;
}

// The fourth number is QColor's alpha from 0 to 255, a scale Qt style sheets accept, not a
// fraction from 0 to 1.
QString rgba(QRgb argb, qreal opacity) {
    const QColor c = orvelColor(argb, opacity);
    return QStringLiteral("rgba(%1, %2, %3, %4)")
        .arg(c.red())
        .arg(c.green())
        .arg(c.blue())
        .arg(c.alpha());
}

} // namespace

// ---- Texts ------------------------------------------------------------------------------------

QString UpdateOverlayTexts::languageFor(const QLocale &locale) {
    // Only the language part of the locale counts, so Russian in any territory gives "ru" and
    // every other language gives "en".
    return locale.language() == QLocale::Russian ? QStringLiteral("ru") : QStringLiteral("en");
}

// Russian shows the title that came with the update info unchanged, even an empty one. English
// ignores it and picks a fixed text by whether the update is required. message() divides the
// languages the same way.
QString UpdateOverlayTexts::title(const QString &language, const AppUpdateInfo &info) {
    if (isRussian(language)) {
        return info.title;
    }
    return info.updateRequired ? QStringLiteral("Orvel VPN update required")
                               : QStringLiteral("Orvel VPN update available");
}

QString UpdateOverlayTexts::message(const QString &language, const AppUpdateInfo &info) {
    return isRussian(language) ? info.message
                               : QStringLiteral("A new version of Orvel VPN is available.");
}

// The "v" is added here, so the version is expected without one: "1.4.0" becomes "Current:
// v1.4.0".
QString UpdateOverlayTexts::currentVersion(const QString &language, const QString &version) {
    return (isRussian(language) ? QStringLiteral("Текущая") : QStringLiteral("Current")) +
           QStringLiteral(": v") + version;
}

QString UpdateOverlayTexts::newVersion(const QString &language, const QString &version) {
    return (isRussian(language) ? QStringLiteral("Новая") : QStringLiteral("New")) +
           QStringLiteral(": v") + version;
}

QString UpdateOverlayTexts::changelogHeading(const QString &language) {
    return isRussian(language) ? QStringLiteral("Что нового") : QStringLiteral("What’s new");
}

// Maps an error key to a sentence for the user. An unknown key falls through to the general
// installation failure, so a key added elsewhere still produces a message, only a less specific
// one.
QString UpdateOverlayTexts::error(const QString &language, const QString &key) {
    const bool ru = isRussian(language);
    if (key == QLatin1String("updatePermission")) {
        return ru ? QStringLiteral("Разрешите Orvel VPN устанавливать обновления и повторите.")
                  : QStringLiteral("Allow Orvel VPN to install updates and try again.");
    }
    if (key == QLatin1String("invalidUpdate")) {
        return ru ? QStringLiteral("Файл обновления не прошёл проверку.")
                  : QStringLiteral("The update file could not be verified.");
    }
    if (key == QLatin1String("updateCancelled")) {
        return ru ? QStringLiteral("Установка отменена.")
                  : QStringLiteral("Installation cancelled.");
    }
    if (key == QLatin1String("updateVpnStopFailed")) {
        return ru ? QStringLiteral("Не удалось отключить VPN. Отключите его и повторите "
                                   "обновление.")
                  : QStringLiteral("Could not disconnect the VPN. Disconnect it and try "
                                   "updating again.");
    }
    return ru ? QStringLiteral("Не удалось установить обновление.")
              : QStringLiteral("Could not install the update.");
}

QString UpdateOverlayTexts::installing(const QString &language) {
    return isRussian(language) ? QStringLiteral("Установка обновления…")
                               : QStringLiteral("Installing the update…");
}

QString UpdateOverlayTexts::update(const QString &language) {
    return isRussian(language) ? QStringLiteral("Обновить") : QStringLiteral("Update");
}

QString UpdateOverlayTexts::later(const QString &language) {
    return isRussian(language) ? QStringLiteral("Позже") : QStringLiteral("Later");
}

// Written as a negated comparison so that NaN gives 0 as well, along with zero and negative
// values. A progress of 1.2 comes to 120 and is clamped to 100.
int UpdateOverlayTexts::percent(double progress) {
    if (!(progress > 0)) {
        return 0;
    }
    // The small allowance keeps 0.29 from reading 28 through binary rounding; 0.999 stays 99.
    return std::clamp(int(std::floor(progress * 100.0 + 1e-9)), 0, 100);
}

// The number is rounded down by percent(), so 0.426 reads as 42%. While no progress is known the
// line reads 0%, beside a bar that shows no position.
QString UpdateOverlayTexts::downloading(const QString &language, double progress) {
    return (isRussian(language) ? QStringLiteral("Загрузка") : QStringLiteral("Downloading")) +
           QLatin1Char(' ') + QString::number(percent(progress)) + QLatin1Char('%');
}

// The unit is 1048576 bytes, with one decimal: 5767168 bytes read as 5.5. QString::number writes a
// decimal point whatever the system locale is.
QString UpdateOverlayTexts::sizes(qint64 downloadedBytes, qint64 totalBytes) {
    const auto mb = [](qint64 bytes) { return QString::number(double(bytes) / 1048576.0, 'f', 1); };
    return mb(downloadedBytes) + QStringLiteral(" / ") + mb(totalBytes) + QStringLiteral(" МБ");
}

// ---- Overlay ----------------------------------------------------------------------------------

MandatoryUpdateOverlay::MandatoryUpdateOverlay(AppUpdateState state, Actions actions,
                                               QString language, QWidget *parent,
                                               const Clock *clock)
    : QWidget(parent), m_state(std::move(state)), m_actions(std::move(actions)),
      m_language(std::move(language)), m_clock(clock) {
    // A null clock makes _apply use the system's UTC time. _apply may already build and fill the
    // card during construction, so state, language and clock have to be in their members before
    // this point.
    setObjectName(QStringLiteral("updateOverlay"));
    // A click on the backdrop gives the keyboard to the overlay itself.
    setFocusPolicy(Qt::StrongFocus);
    // The card is built the first time there is an update to show: most runs never show it.
    _apply();
    // Pulls the keyboard back when a widget of the same window outside the overlay gains it; other
    // windows are left alone. The connection can stay for the overlay's whole life because
    // _claimFocus does nothing while the prompt is hidden. Taking focus back does not loop, as the
    // new focus widget is then the overlay or inside it.
    connect(qApp, &QApplication::focusChanged, this, [this](QWidget *, QWidget *now) {
        if (now && now->window() == window() && now != this && !isAncestorOf(now)) {
            _claimFocus();
        }
    });
}

MandatoryUpdateOverlay::~MandatoryUpdateOverlay() = default;

MandatoryUpdateOverlay *MandatoryUpdateOverlay::forService(AppUpdateService &service,
                                                           QString language, QWidget *parent,
                                                           const Clock *clock) {
    // The callbacks may outlive the service, so they hold a guarded pointer and do nothing once it
    // is gone.
    QPointer<AppUpdateService> target(&service);
    Actions actions{
        .startUpdate =
            [target] {
                if (target) {
                    startDetached(target->startUpdate(), "update overlay: start");
                }
            },
        .dismissUpdate =
            [target](const QString &version) {
                if (target) {
                    startDetached(target->dismissUpdate(version), "update overlay: later");
                }
            },
    };
    auto *overlay = new MandatoryUpdateOverlay(service.state(), std::move(actions),
                                               std::move(language), parent, clock);
    // The overlay is the context object, so the connection ends when either side is destroyed and
    // the raw pointer in the lambda stays valid for as long as it can run.
    connect(&service, &AppUpdateService::stateChanged, overlay,
            [overlay](const AppUpdateState &previous, const AppUpdateState &next) {
                overlay->_follow(previous, next);
            });
    return overlay;
}

// Copies the previous state, overwrites its progress and byte count with the new ones, and
// compares. If the result equals `next`, only those two moved. A change of totalBytes therefore
// counts as a real change and is shown at once.
void MandatoryUpdateOverlay::_follow(const AppUpdateState &previous, const AppUpdateState &next) {
    AppUpdateState sameProgress = previous;
    sameProgress.downloadProgress = next.downloadProgress;
    sameProgress.downloadedBytes = next.downloadedBytes;
    // Real changes skip the pacing, as does anything arriving while the prompt is hidden. Stopping
    // the timer and clearing the flag drops a waiting redraw that setState makes needless.
    if (!(sameProgress == next) || !m_showing) {
        m_pendingApply = false;
        if (m_pace) {
            m_pace->stop();
        }
        setState(next);
        return;
    }
    // The newest state is stored even when drawing is put off, so the delayed _apply shows the
    // latest numbers and the ones in between are skipped.
    m_state = next;
    // With a 17 ms interval and changes at 0, 5 and 10 ms, the first is drawn at once, the other
    // two only set the flag, and the state of 10 ms is drawn at 17 ms. If nothing is waiting when
    // the timer fires, it stays stopped and the next change is drawn immediately.
    if (m_pace && m_pace->isActive()) {
        m_pendingApply = true;
        return;
    }
    if (!m_pace) {
        m_pace = new QTimer(this);
        m_pace->setSingleShot(true);
        connect(m_pace, &QTimer::timeout, this, [this] {
            if (m_pendingApply) {
                m_pendingApply = false;
                _apply();
                m_pace->start();
            }
        });
    }
    // One frame is rounded up to whole milliseconds: 60 Hz gives 17, 144 Hz gives 7. Without a
    // screen 60 is assumed, and the lower bound of 1 prevents a division by a zero rate.
    const qreal rate = screen() ? screen()->refreshRate() : 60.0;
    m_pace->setInterval(int(std::ceil(1000.0 / std::max<qreal>(rate, 1.0))));
    _apply();
    m_pace->start();
}

void MandatoryUpdateOverlay::setState(AppUpdateState state) {
    m_state = std::move(state);
    _apply();
}

void MandatoryUpdateOverlay::setLanguage(QString language) {
    m_language = std::move(language);
    _apply();
}

// Whether to show depends on the time as well as on the state, and _apply reads the clock only
// when it is called. Nothing here waits for a moment to pass, so a caller uses this to have the
// decision made again.
void MandatoryUpdateOverlay::refresh() {
    _apply();
}

// Returns true whenever the prompt is showing, even if _later declines because the update is
// required or running. The back request is then used up and does not act on the screens below.
bool MandatoryUpdateOverlay::handleBack() {
    if (!m_showing) {
        return false;
    }
    _later();
    return true;
}

void MandatoryUpdateOverlay::install(OrvelNavigator &navigator) {
    navigator.setOverlay(this);
    // _apply keeps an overlay without a parent hidden, so the visibility has to be set again once
    // the navigator has been given it.
    setVisible(m_showing);
    // Escape inside the overlay reaches keyPressEvent; other back requests go through the
    // navigator's handler list.
    navigator.addBackHandler(this, [this] { return handleBack(); });
    // A route pushed while the overlay is shown takes the keyboard from it; take it back.
    connect(&navigator, &OrvelNavigator::routesChanged, this, &MandatoryUpdateOverlay::_claimFocus,
            Qt::UniqueConnection);
}

// show() goes through this virtual, so a call from outside cannot reveal the overlay while there
// is no update to show.
void MandatoryUpdateOverlay::setVisible(bool visible) {
    QWidget::setVisible(visible && m_showing);
}

void MandatoryUpdateOverlay::paintEvent(QPaintEvent *) {
    QPainter p(this);
    p.fillRect(rect(), orvelColor(P::pageBackground, kBackdropOpacity));
}

// Holding Escape counts as one request: repeats are accepted but not acted on, so they do not
// travel on to the parent either.
void MandatoryUpdateOverlay::keyPressEvent(QKeyEvent *event) {
    if (event->key() == Qt::Key_Escape || event->key() == Qt::Key_Back) {
        if (!event->isAutoRepeat()) {
            handleBack();
        }
        event->accept();
        return;
    }
    QWidget::keyPressEvent(event);
}

// The scroll area is not in a layout and has to follow the size by hand. It is null until the
// first _build.
void MandatoryUpdateOverlay::resizeEvent(QResizeEvent *event) {
    QWidget::resizeEvent(event);
    if (m_scroll) {
        m_scroll->setGeometry(rect());
    }
    _layoutChips();
}

// Chooses between a row and a column for the version chips. It runs after a resize and after new
// texts, the two things that change whether they fit.
void MandatoryUpdateOverlay::_layoutChips() {
    if (!m_chips || !m_card) {
        return;
    }
    const auto whole = [](QWidget *chip) {
        auto *label = static_cast<ElidedLabel *>(chip);
        // Text, padding and border of the chip's style.
        return QFontMetrics(label->font()).horizontalAdvance(label->text()) + 2 * 10 + 2 + 4;
    };
    // The window margins and room for a scroll bar.
    const int card = std::min(kCardMaxWidth, std::max(0, width() - 2 * kWindowMargin - 8));
    const QMargins margins = m_card->layout() ? m_card->layout()->contentsMargins() : QMargins();
    // In a window 400 wide the card is taken as 400 - 32 - 8 = 360, less its inner margins. From a
    // width of 480 upwards it stays at the maximum of 440.
    const int available = card - margins.left() - margins.right();
    // The full text widths are summed rather than the current sizes, because a squeezed chip would
    // already be eliding and would seem to fit. The two gaps lie on either side of the arrow.
    const int needed = whole(m_currentChip) + whole(m_newChip) + m_chipArrow->sizeHint().width() +
                       2 * m_chips->spacing();
    const bool sideBySide = needed <= available;
    // The arrow's text follows the direction, so that it points from the current version to the
    // new one in both arrangements.
    m_chips->setDirection(sideBySide ? QBoxLayout::LeftToRight : QBoxLayout::TopToBottom);
    m_chipArrow->setText(sideBySide ? QStringLiteral("→") : QStringLiteral("↓"));
}

// Returning true in each case tells Qt the move has been dealt with, which keeps Tab from
// continuing into the rest of the window.
bool MandatoryUpdateOverlay::focusNextPrevChild(bool next) {
    // Tab cycles through the card's own controls; the screens below are out of reach.
    QList<QWidget *> chain;
    for (QWidget *w :
         {static_cast<QWidget *>(m_updateButton), static_cast<QWidget *>(m_laterButton)}) {
        if (w && w->isVisibleTo(this) && w->isEnabled()) {
            chain.append(w);
        }
    }
    // Both buttons are hidden during a download or installation, and do not exist before the first
    // _build. The overlay then holds the focus itself.
    if (chain.isEmpty()) {
        setFocus(Qt::OtherFocusReason);
        return true;
    }
    const int at = chain.indexOf(focusWidget());
    const int count = int(chain.size());
    // If neither button has the focus, Tab starts at the first and Shift+Tab at the last. Going
    // back adds count - 1 instead of subtracting 1, which keeps the remainder from turning
    // negative: with two buttons, from index 0, (0 + 1) % 2 gives 1.
    const int nextIndex = at < 0 ? (next ? 0 : count - 1) : (at + (next ? 1 : count - 1)) % count;
    chain[nextIndex]->setFocus(next ? Qt::TabFocusReason : Qt::BacktabFocusReason);
    return true;
}

// Runs once, from _apply, with m_scroll as the sign that it has happened. It creates every widget
// _apply writes to, from the top of the card to the bottom, and leaves the texts that depend on
// language or state to _apply.
void MandatoryUpdateOverlay::_build() {
    m_scroll = new QScrollArea(this);
    m_scroll->setObjectName(QStringLiteral("updateScroll"));
    // The page grows to the size of the view, which gives the stretches around the card room to
    // centre it. When the card is taller than the window, the page scrolls instead.
    m_scroll->setWidgetResizable(true);
    m_scroll->setFrameShape(QFrame::NoFrame);
    m_scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    m_scroll->setFocusPolicy(Qt::NoFocus);
    m_scroll->viewport()->setAutoFillBackground(false);
    m_scroll->setStyleSheet(QStringLiteral("QScrollArea { background: transparent; }"));

    auto *page = new QWidget;
    page->setObjectName(QStringLiteral("updatePage"));
    auto *pageLayout = new QVBoxLayout(page);
    pageLayout->setContentsMargins(kWindowMargin, kWindowMargin, kWindowMargin, kWindowMargin);
    pageLayout->addStretch(1);
    auto *row = new QHBoxLayout;
    row->addStretch(1);

    auto *card = new OrvelPanel;
    m_card = card;
    card->setObjectName(QStringLiteral("updateCard"));
    card->setMaximumWidth(kCardMaxWidth);
    card->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Maximum);
    // The weight of 100 against 1 on each side gives the card nearly all the width until it
    // reaches its maximum; what is left then goes evenly to the sides.
    row->addWidget(card, 100);
    row->addStretch(1);
    pageLayout->addLayout(row);
    pageLayout->addStretch(1);
    m_scroll->setWidget(page);
    // setWidget turns the fill on; the backdrop below must show through.
    page->setAutoFillBackground(false);

    QVBoxLayout *layout = card->contentLayout();
    // Distances are set one by one with addSpacing. Those gaps remain when the box after them is
    // hidden: without changelog and error, 16 + 12 + 20 px still separate the message from the
    // controls.
    layout->setSpacing(0);

    auto *badge = new UpdateBadge(card);
    badge->setObjectName(QStringLiteral("updateBadge"));
    layout->addSpacing(6);
    layout->addWidget(badge, 0, Qt::AlignHCenter);
    layout->addSpacing(16);

    m_title = wrappedLabel(card, "updateTitle", 20, QFont::DemiBold, P::text);
    m_title->setAlignment(Qt::AlignHCenter);
    layout->addWidget(m_title);
    layout->addSpacing(14);

    auto *chips = new QBoxLayout(QBoxLayout::LeftToRight);
    m_chips = chips;
    chips->setSpacing(8);
    m_currentChip = chip(card, "updateCurrentVersion");
    m_newChip = chip(card, "updateNewVersion");
    auto *arrow = new QLabel(QStringLiteral("→"), card);
    arrow->setObjectName(QStringLiteral("updateVersionArrow"));
    arrow->setFont(orvelFont(16, QFont::DemiBold));
    arrow->setStyleSheet(QStringLiteral("color: %1;").arg(orvelColor(P::mutedText).name()));
    arrow->setAccessibleName(QString());
    orvelMarkDecoration(arrow);
    m_chipArrow = arrow;
    chips->addStretch(1);
    chips->addWidget(m_currentChip, 0, Qt::AlignHCenter);
    chips->addWidget(arrow, 0, Qt::AlignHCenter);
    chips->addWidget(m_newChip, 0, Qt::AlignHCenter);
    chips->addStretch(1);
    layout->addLayout(chips);
    layout->addSpacing(14);

    m_message = wrappedLabel(card, "updateMessage", 14, QFont::Normal, P::mutedText);
    m_message->setAlignment(Qt::AlignHCenter);
    layout->addWidget(m_message);

    m_changelogBox = new QFrame(card);
    m_changelogBox->setObjectName(QStringLiteral("updateChangelog"));
    // The selector names the object because QLabel is a QFrame too: a bare QFrame rule would also
    // draw a border round the labels inside. It must match the object name set above.
    m_changelogBox->setStyleSheet(
        QStringLiteral("QFrame#updateChangelog { background-color: %1; border: 1px solid %2;"
                       " border-radius: 14px; }")
            .arg(orvelColor(P::raisedSurface).name(), orvelColor(P::outline).name()));
    auto *changelogLayout = new QVBoxLayout(m_changelogBox);
    changelogLayout->setContentsMargins(14, 12, 14, 12);
    changelogLayout->setSpacing(6);
    m_changelogHeading =
        wrappedLabel(m_changelogBox, "updateChangelogHeading", 14, QFont::DemiBold, P::text);
    m_changelogText =
        wrappedLabel(m_changelogBox, "updateChangelogText", 13, QFont::Normal, P::mutedText);
    // Selectable text can take the focus on a click. That is still inside the overlay, so
    // _claimFocus leaves it there, and Tab moves on to the first visible button.
    m_changelogText->setTextInteractionFlags(Qt::TextSelectableByMouse);
    changelogLayout->addWidget(m_changelogHeading);
    changelogLayout->addWidget(m_changelogText);
    layout->addSpacing(16);
    layout->addWidget(m_changelogBox);

    m_errorBox = new QFrame(card);
    m_errorBox->setObjectName(QStringLiteral("updateError"));
    m_errorBox->setStyleSheet(
        QStringLiteral("QFrame#updateError { background-color: %1; border: 1px solid %2;"
                       " border-radius: 14px; }")
            .arg(rgba(P::error, 0.12), rgba(P::error, 0.45)));
    auto *errorLayout = new QVBoxLayout(m_errorBox);
    errorLayout->setContentsMargins(14, 10, 14, 10);
    m_errorText = wrappedLabel(m_errorBox, "updateErrorText", 13, QFont::Medium, P::error);
    errorLayout->addWidget(m_errorText);
    layout->addSpacing(12);
    layout->addWidget(m_errorBox);

    layout->addSpacing(20);

    // The download area, the install area and the update button take turns at the foot of the
    // card; _apply shows exactly one of them.
    m_downloadArea = new QWidget(card);
    m_downloadArea->setObjectName(QStringLiteral("updateDownload"));
    auto *downloadLayout = new QVBoxLayout(m_downloadArea);
    downloadLayout->setContentsMargins(0, 4, 0, 4);
    downloadLayout->setSpacing(10);
    m_progress = new QProgressBar(m_downloadArea);
    m_progress->setObjectName(QStringLiteral("updateProgress"));
    m_progress->setTextVisible(false);
    // The style's corner radius of 4 is half of this height, which gives the bar round ends.
    m_progress->setFixedHeight(8);
    m_progress->setStyleSheet(
        QStringLiteral("QProgressBar { background-color: %1; border: none; border-radius: 4px; }"
                       " QProgressBar::chunk { background-color: %2; border-radius: 4px; }")
            .arg(orvelColor(P::outline).name(), orvelColor(P::accent).name()));
    downloadLayout->addWidget(m_progress);
    auto *downloadRow = new QHBoxLayout;
    downloadRow->setSpacing(8);
    m_downloadLine = new ElidedLabel(m_downloadArea);
    m_downloadLine->setObjectName(QStringLiteral("updateDownloadLine"));
    m_downloadLine->setFont(orvelFont(13, QFont::DemiBold));
    m_downloadLine->setStyleSheet(QStringLiteral("color: %1;").arg(orvelColor(P::text).name()));
    m_downloadSizes = new QLabel(m_downloadArea);
    m_downloadSizes->setObjectName(QStringLiteral("updateDownloadSizes"));
    m_downloadSizes->setFont(orvelFont(13));
    m_downloadSizes->setStyleSheet(
        QStringLiteral("color: %1;").arg(orvelColor(P::mutedText).name()));
    m_downloadSizes->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    // The line takes the spare width and is the one to be elided when space runs short, while the
    // sizes keep their full text.
    downloadRow->addWidget(m_downloadLine, 1);
    downloadRow->addWidget(m_downloadSizes, 0);
    downloadLayout->addLayout(downloadRow);
    layout->addWidget(m_downloadArea);

    m_installArea = new QWidget(card);
    m_installArea->setObjectName(QStringLiteral("updateInstalling"));
    auto *installLayout = new QHBoxLayout(m_installArea);
    installLayout->setContentsMargins(0, 14, 0, 14);
    installLayout->setSpacing(10);
    m_spinner = new Spinner(m_installArea);
    m_spinner->setObjectName(QStringLiteral("updateSpinner"));
    m_installLine = wrappedLabel(m_installArea, "updateInstallLine", 14, QFont::Medium, P::text);
    m_installLine->setWordWrap(false);
    installLayout->addStretch(1);
    installLayout->addWidget(m_spinner);
    installLayout->addWidget(m_installLine);
    installLayout->addStretch(1);
    layout->addWidget(m_installArea);

    m_updateButton = new OrvelButton(OrvelButtonKind::main, downloadIcon(), QString(), card);
    m_updateButton->setObjectName(QStringLiteral("updateButton"));
    connect(m_updateButton, &QAbstractButton::clicked, this, &MandatoryUpdateOverlay::_update);
    layout->addWidget(m_updateButton);

    m_laterButton = new OrvelButton(OrvelButtonKind::text, QString(), card);
    m_laterButton->setObjectName(QStringLiteral("updateLaterButton"));
    connect(m_laterButton, &QAbstractButton::clicked, this, &MandatoryUpdateOverlay::_later);
    layout->addSpacing(8);
    layout->addWidget(m_laterButton);
    layout->addSpacing(2);
}

// Brings the whole card in line with m_state, m_language and the time. It works from those members
// alone and not from what changed, so calling it again at any moment is harmless.
void MandatoryUpdateOverlay::_apply() {
    const QDateTime now = m_clock ? m_clock->nowUtc() : QDateTime::currentDateTimeUtc();
    // The presence of info is tested first, as everything below dereferences it once `show` is
    // true.
    const bool show = m_state.info.has_value() && m_state.showUpdateAt(now);
    // Has to be read before m_showing is overwritten. It also asks for real visibility, so a
    // prompt decided on earlier but not yet on screen counts as newly shown later.
    const bool wasShowing = m_showing && isVisible();
    m_showing = show;

    if (show && !m_scroll) {
        _build();
        // The overlay may have received its size before the scroll area existed, and no further
        // resize event is certain to come.
        m_scroll->setGeometry(rect());
    }
    if (show) {
        const AppUpdateInfo &info = *m_state.info;
        const QString &lang = m_language;
        // Downloading and installing both take the buttons away, so neither action can be chosen
        // from the card in the meantime.
        const bool busy = m_state.isDownloading || m_state.isInstalling;

        m_title->setText(UpdateOverlayTexts::title(lang, info));
        m_card->setAccessibleName(m_title->text());
        static_cast<QLabel *>(m_currentChip)
            ->setText(UpdateOverlayTexts::currentVersion(lang, info.currentVersion));
        static_cast<QLabel *>(m_newChip)->setText(
            UpdateOverlayTexts::newVersion(lang, info.latestVersion));
        m_currentChip->setAccessibleName(static_cast<QLabel *>(m_currentChip)->text());
        m_newChip->setAccessibleName(static_cast<QLabel *>(m_newChip)->text());
        m_currentChip->setToolTip(static_cast<QLabel *>(m_currentChip)->text());
        m_newChip->setToolTip(static_cast<QLabel *>(m_newChip)->text());
        // Must come after the chip texts are set, because it measures them.
        _layoutChips();
        m_message->setText(UpdateOverlayTexts::message(lang, info));

        m_changelogBox->setVisible(!info.changelog.isEmpty());
        m_changelogHeading->setText(UpdateOverlayTexts::changelogHeading(lang));
        m_changelogText->setText(info.changelog);

        m_errorBox->setVisible(m_state.error.has_value());
        m_errorText->setText(m_state.error ? UpdateOverlayTexts::error(lang, *m_state.error)
                                           : QString());
        m_errorBox->setAccessibleName(m_errorText->text());

        m_downloadArea->setVisible(m_state.isDownloading);
        if (m_state.isDownloading) {
            if (m_state.downloadProgress > 0) {
                // A thousand steps move the bar more finely than the percentage beside it: 0.4237
                // sets 424 while the text reads 42%.
                m_progress->setRange(0, 1000);
                m_progress->setValue(
                    int(std::lround(std::clamp(m_state.downloadProgress, 0.0, 1.0) * 1000)));
            } else {
                // An empty range turns QProgressBar into a busy indicator, used until there is
                // progress to show.
                m_progress->setRange(0, 0);
            }
            m_downloadLine->setText(
                UpdateOverlayTexts::downloading(lang, m_state.downloadProgress));
            // Without a known total the sizes are hidden and also emptied; the empty text is what
            // leaves them out of the spoken description below.
            m_downloadSizes->setVisible(m_state.totalBytes > 0);
            m_downloadSizes->setText(
                m_state.totalBytes > 0
                    ? UpdateOverlayTexts::sizes(m_state.downloadedBytes, m_state.totalBytes)
                    : QString());
            const QString spoken =
                m_downloadSizes->text().isEmpty()
                    ? m_downloadLine->text()
                    : m_downloadLine->text() + QStringLiteral(", ") + m_downloadSizes->text();
            // The bar draws no text, so its accessible name carries the percentage and, when
            // known, the sizes.
            m_progress->setAccessibleName(spoken);
            m_downloadLine->setAccessibleName(m_downloadLine->text());
        }

        // If both flags are set, the download view wins.
        m_installArea->setVisible(!m_state.isDownloading && m_state.isInstalling);
        m_installLine->setText(UpdateOverlayTexts::installing(lang));
        m_installArea->setAccessibleName(m_installLine->text());

        m_updateButton->setVisible(!busy);
        m_updateButton->setText(UpdateOverlayTexts::update(lang));
        m_updateButton->setAccessibleName(m_updateButton->text());
        // Postponing is offered only for an optional update; _later checks the same conditions
        // again because Escape and back requests reach it without the button.
        m_laterButton->setVisible(!busy && !info.updateRequired);
        m_laterButton->setText(UpdateOverlayTexts::later(lang));
        m_laterButton->setAccessibleName(m_laterButton->text());
        setAccessibleName(m_title->text());
    }

    // A visible widget without a parent would open as a window of its own, so the overlay stays
    // hidden until it has been placed in one.
    QWidget::setVisible(show && parentWidget() != nullptr);
    if (show && isVisible()) {
        raise();
        // Focus is claimed only when the prompt appears. Later passes, such as progress redraws,
        // leave it where the user has moved it.
        if (!wasShowing) {
            _claimFocus();
        }
    }
}

void MandatoryUpdateOverlay::_claimFocus() {
    // Past this check the buttons exist, since _apply builds the card before it makes the overlay
    // visible.
    if (!m_showing || !isVisible()) {
        return;
    }
    // The screens below must not keep the keyboard.
    QWidget *focus = QApplication::focusWidget();
    // Focus already on the overlay or a visible widget inside it is kept, so repeated calls from
    // route and focus changes do not jump back to the update button.
    if (focus && (focus == this || isAncestorOf(focus)) && focus->isVisible()) {
        return;
    }
    if (m_updateButton->isVisible()) {
        m_updateButton->setFocus(Qt::OtherFocusReason);
    } else {
        // With the button hidden the overlay takes the keyboard itself, so Escape and Tab still
        // arrive here and not at a screen below.
        setFocus(Qt::OtherFocusReason);
    }
}

void MandatoryUpdateOverlay::_later() {
    // The service ignores this for a required update or while busy; do not even ask then.
    if (!m_showing || !m_state.info || m_state.info->updateRequired || m_state.isDownloading ||
        m_state.isInstalling) {
        return;
    }
    // The callback may be left unset, and calling an empty std::function throws. Nothing is hidden
    // here: the prompt goes away when a later state, or the time, makes _apply decide so.
    if (m_actions.dismissUpdate) {
        m_actions.dismissUpdate(m_state.info->latestVersion);
    }
}

// Also serves as the retry after an error, since the button returns as soon as neither flag is
// set. Further clicks are ignored once the published state says a download or installation is
// running.
void MandatoryUpdateOverlay::_update() {
    if (!m_showing || m_state.isDownloading || m_state.isInstalling) {
        return;
    }
    if (m_actions.startUpdate) {
        m_actions.startUpdate();
    }
}

} // namespace orvel
