/*
 * Builds the page that starts and stops the connection and shows its state, location, running time
 * and last error. State comes in through setConnection, setServers and setLanguage, which store it
 * and end in rebuild(), where the button, status line, details, banner and card are derived from
 * it. Presses go the other way: pressPower and the location card call the injected operations and
 * leave the phase alone, so the page moves on when the next connection state is handed in. The
 * session start and the reconnecting flag outlive single phases, so an automatic reconnect reads
 * as one session.
 */
#include "client/screens/vless_connection_page.h"

#include "client/core/async.h"
#include "client/screens/navigator.h"
#include "client/screens/orvel_widgets.h"
#include "client/screens/theme.h"

#include <QEasingCurve>
#include <QFrame>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QRadialGradient>
#include <QResizeEvent>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>

namespace orvel {

namespace {

// Upper bound for the shown time: a connect time far in the past, as after a clock jump, prints at
// most "144000:00".
constexpr qint64 kMaxElapsedSeconds = 8'640'000; // 100 days

// Dims the window behind a sheet when no navigator hosts the page.
class SheetOverlay : public QWidget {
public:
    SheetOverlay(QWidget *parent, std::function<void()> onBarrierTap)
        : QWidget(parent), m_onBarrierTap(std::move(onBarrierTap)) {
        setObjectName(QStringLiteral("locations-overlay"));
    }
    // The sheet must already be a child of this overlay, because place() gives it a geometry in
    // the overlay's coordinates. It is held weakly: once the sheet is deleted, place() does
    // nothing.
    void setSheet(QWidget *sheet) {
        m_sheet = sheet;
        place();
    }
    void place() {
        if (!m_sheet) {
            return;
        }
        // The sheet is anchored to the bottom edge and takes a share of the height. With a factor
        // of 0.75, for example, a 600 px overlay would give a 450 px sheet starting at y = 150.
        const int height = int(std::lround(this->height() * LocationsSheet::kHeightFactor));
        m_sheet->setGeometry(0, this->height() - height, width(), height);
    }

protected:
    void resizeEvent(QResizeEvent *) override { place(); }
    void paintEvent(QPaintEvent *) override {
        // Alpha 138 of 255 is about 54 % black.
        QPainter(this).fillRect(rect(), QColor(0, 0, 0, 138));
    }
    // Accepting the press keeps it from reaching the page below and makes Qt deliver the matching
    // release here.
    void mousePressEvent(QMouseEvent *event) override { event->accept(); }
    void mouseReleaseEvent(QMouseEvent *event) override {
        event->accept();
        // Both sides of the test are in overlay coordinates, as geometry() is relative to the
        // parent. A release on the sheet's own area leaves it open.
        if (m_sheet && !m_sheet->geometry().contains(event->position().toPoint()) &&
            m_onBarrierTap) {
            m_onBarrierTap();
        }
    }

private:
    QPointer<QWidget> m_sheet;
    std::function<void()> m_onBarrierTap;
};

// Qt measures arc angles in sixteenths of a degree, counter-clockwise from three o'clock. The arc
// starts at 120° and sweeps 300° to 60°, which leaves a 60° gap at the top for the vertical bar.
// For a size of 34 the radius is 14.28 and the pen 3.06 wide.
void paintPowerGlyph(QPainter &p, const QPointF &centre, qreal size, const QColor &color) {
    const qreal r = size * 0.42;
    p.setPen(QPen(color, size * 0.09, Qt::SolidLine, Qt::RoundCap));
    p.setBrush(Qt::NoBrush);
    p.drawArc(QRectF(centre.x() - r, centre.y() - r, 2 * r, 2 * r), 120 * 16, 300 * 16);
    p.drawLine(QPointF(centre.x(), centre.y() - r * 1.25),
               QPointF(centre.x(), centre.y() - r * 0.2));
}

} // namespace

// Minutes are not folded into hours: 3725 seconds give "62:05". A start later than `now` counts as
// zero and gives "00:00".
QString formatConnectionElapsed(const QDateTime &connectedAt, const QDateTime &now) {
    const qint64 seconds = std::clamp<qint64>(connectedAt.secsTo(now), 0, kMaxElapsedSeconds);
    return QStringLiteral("%1:%2")
        .arg(seconds / 60, 2, 10, QLatin1Char('0'))
        .arg(seconds % 60, 2, 10, QLatin1Char('0'));
}

// ---- ConnectionTimer ----------------------------------------------------------------------------

ConnectionTimer::ConnectionTimer(const Clock &clock, std::chrono::milliseconds tick,
                                 QWidget *parent)
    : QLabel(parent), m_clock(clock) {
    setObjectName(QStringLiteral("connection-timer"));
    setAlignment(Qt::AlignCenter);
    // Only the interval is set here. showEvent() starts the ticker and hideEvent() stops it, so a
    // hidden timer causes no wake-ups.
    m_ticker.setInterval(tick);
    connect(&m_ticker, &QTimer::timeout, this, &ConnectionTimer::refresh);
}

// An empty value blanks the label. The text is refreshed at once instead of at the next tick.
void ConnectionTimer::setConnectedAt(std::optional<QDateTime> connectedAt) {
    m_connectedAt = std::move(connectedAt);
    refresh();
}

void ConnectionTimer::refresh() {
    // The time is computed anew from the clock on each tick, not counted up, so late or skipped
    // ticks cannot make it drift.
    setText(m_connectedAt ? formatConnectionElapsed(*m_connectedAt, m_clock.nowUtc()) : QString());
}

void ConnectionTimer::showEvent(QShowEvent *event) {
    QLabel::showEvent(event);
    // The first timeout comes a full interval after start(), so without this the label would show
    // the text from before it was hidden until then.
    refresh();
    m_ticker.start();
}

void ConnectionTimer::hideEvent(QHideEvent *event) {
    QLabel::hideEvent(event);
    m_ticker.stop();
}

// ---- OrvelPowerButton ---------------------------------------------------------------------------

OrvelPowerButton::OrvelPowerButton(QWidget *parent)
    : QAbstractButton(parent),
      m_feedback(new OrvelFeedbackAnimator(
          this, orvelButtonFeedback(std::nullopt, OrvelButtonShape::circle))) {
    setObjectName(QStringLiteral("vpn-power"));
    // The box is larger than the round button, which leaves room for the glow and the busy ring; a
    // widget cannot paint outside its own rectangle.
    setFixedSize(kBoxSize, kBoxSize);
    setCursor(Qt::PointingHandCursor);
    setFocusPolicy(Qt::StrongFocus);
    // The focus ring goes around the round button, not its square box.
    const int inset = (kBoxSize - kDiameter) / 2;
    setProperty("orvelFocusRect", QRect(inset, inset, kDiameter, kDiameter));
    setProperty("orvelFocusRadius", -1.0);
    m_spin.setStartValue(0.0);
    m_spin.setEndValue(360.0);
    m_spin.setDuration(1400);
    // -1 loops without end, one turn every 1.4 seconds, until setBusy(false) stops it.
    m_spin.setLoopCount(-1);
    connect(&m_spin, &QVariantAnimation::valueChanged, this, [this] { update(); });
}

void OrvelPowerButton::setLook(Look look) {
    if (look != m_look) {
        m_look = look;
        update();
    }
}

void OrvelPowerButton::setBusy(bool busy) {
    // rebuild() calls this on each state change, so an unchanged value must cost neither a repaint
    // nor a touch of the running animation.
    if (busy == m_busy) {
        return;
    }
    m_busy = busy;
    if (busy) {
        m_spin.start();
    } else {
        m_spin.stop();
    }
    update();
}

void OrvelPowerButton::setCaption(const QString &caption) {
    if (caption != m_caption) {
        m_caption = caption;
        update();
    }
}

void OrvelPowerButton::keyPressEvent(QKeyEvent *event) {
    if ((event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) &&
        event->modifiers() == Qt::NoModifier) {
        // Auto-repeat is swallowed, otherwise holding the key would click again and again and
        // switch between connecting and cancelling. The event is accepted even when no click
        // follows, so it does not travel on to the parent.
        if (!event->isAutoRepeat() && isEnabled()) {
            click();
        }
        event->accept();
        return;
    }
    QAbstractButton::keyPressEvent(event);
}

// QAbstractButton asks this for mouse presses and releases. Only the disc counts, so the corners
// of the square box and the glow around the disc do not click.
bool OrvelPowerButton::hitButton(const QPoint &pos) const {
    const QPointF d = QPointF(pos) - QRectF(rect()).center();
    return std::hypot(d.x(), d.y()) <= kDiameter / 2.0;
}

void OrvelPowerButton::paintEvent(QPaintEvent *) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const QPointF c = QRectF(rect()).center();
    const qreal r = kDiameter / 2.0;

    if (m_look == Look::connected) {
        QRadialGradient glow(c, kBoxSize / 2.0);
        // Gradient stops are fractions of the glow's radius, and this is the one where the disc's
        // edge lies: a disc of 150 in a box of 200 would give 0.75. The visible glow therefore
        // starts at 0.45 opacity and fades to nothing at the box's edge.
        const qreal inner = r / (kBoxSize / 2.0);
        glow.setColorAt(0.0, orvelColor(OrvelPalette::accent, 0.55));
        glow.setColorAt(inner, orvelColor(OrvelPalette::accent, 0.45));
        glow.setColorAt(1.0, orvelColor(OrvelPalette::accent, 0.0));
        p.setPen(Qt::NoPen);
        p.setBrush(glow);
        p.drawEllipse(c, kBoxSize / 2.0, kBoxSize / 2.0);
    }

    QColor fill;
    QColor border;
    QColor content = orvelColor(OrvelPalette::text);
    switch (m_look) {
    case Look::connected:
        fill = orvelColor(OrvelPalette::accent);
        border = orvelColor(OrvelPalette::lightAccent, 0.35);
        content = orvelColor(OrvelPalette::onAccent);
        break;
    case Look::neutral:
        fill = orvelColor(OrvelPalette::raisedSurface);
        border = orvelColor(OrvelPalette::outline);
        break;
    case Look::dimmed:
        fill = orvelColor(OrvelPalette::surface);
        border = orvelColor(OrvelPalette::outlineVariant);
        content = orvelColor(OrvelPalette::text, 0.38);
        break;
    }
    const OrvelBorderSide side = m_feedback->border();
    // The feedback animator's border wins as soon as it is not fully transparent; otherwise the
    // look's own border is drawn.
    p.setPen(QPen(side.color.alpha() > 0 ? side.color : border, 1.5));
    p.setBrush(fill);
    p.drawEllipse(c, r, r);
    // The overlay goes over the fill but under the glyph and caption, so these keep their full
    // colour.
    if (m_feedback->overlay().alpha() > 0) {
        p.setPen(Qt::NoPen);
        p.setBrush(m_feedback->overlay());
        p.drawEllipse(c, r, r);
    }

    paintPowerGlyph(p, c - QPointF(0, 12), 34, content);
    QFont font = orvelFont(13, QFont::DemiBold);
    p.setFont(font);
    p.setPen(content);
    // The caption stays 10 px inside the disc on both sides and is elided there, so a long
    // translation cannot run over the edge.
    const QRectF captionBox(c.x() - r + 10, c.y() + 14, 2 * r - 20, 20);
    p.drawText(captionBox, Qt::AlignCenter,
               QFontMetrics(font).elidedText(m_caption, Qt::ElideRight, int(captionBox.width())));

    if (m_busy) {
        // Half of the 3 px pen is taken off the radius, so the outer edge of the stroke lies
        // exactly on the ring's diameter.
        const qreal ring = kRingDiameter / 2.0 - 1.5;
        p.setBrush(Qt::NoBrush);
        p.setPen(QPen(orvelColor(OrvelPalette::lightAccent, 0.18), 3.0));
        p.drawEllipse(c, ring, ring);
        p.setPen(QPen(orvelColor(OrvelPalette::lightAccent), 3.0, Qt::SolidLine, Qt::RoundCap));
        // Positive Qt angles run counter-clockwise, so the value is negated to spin clockwise. At
        // 90° the start is -1440 sixteenths, and the arc is always a quarter turn long.
        const int start = int(-m_spin.currentValue().toReal() * 16);
        p.drawArc(QRectF(c.x() - ring, c.y() - ring, 2 * ring, 2 * ring), start, 90 * 16);
    }
}

// ---- OrvelConnectionPage ------------------------------------------------------------------------

OrvelConnectionPage::OrvelConnectionPage(ConnectionPageOperations operations,
                                         VlessConnection connection, VpnServersState servers,
                                         const Clock &clock, QString languageCode,
                                         ConnectionPageTimings timings, QWidget *parent)
    : QWidget(parent), m_ops(std::move(operations)), m_connection(std::move(connection)),
      m_servers(std::move(servers)), m_clock(clock), m_strings(std::move(languageCode)),
      m_timings(timings) {
    // The widgets are built once, and rebuild() at the end fills in their texts. Operations tested
    // before a call may be left unset, but disconnect, selectServer, connectServer and flag are
    // called untested and have to be supplied, as does currentSettings before a connect.
    setObjectName(QStringLiteral("connection-page"));

    auto *column = new QVBoxLayout(this);
    column->setContentsMargins(20, 8, 20, 20);
    column->setSpacing(0);
    column->addStretch(3);

    m_power = new OrvelPowerButton(this);
    connect(m_power, &QAbstractButton::clicked, this, &OrvelConnectionPage::pressPower);
    column->addWidget(m_power, 0, Qt::AlignHCenter);

    m_statusLine = new QWidget(this);
    // The fixed height keeps the layout still when the status text and the larger timer change
    // places.
    m_statusLine->setFixedHeight(28);
    auto *status = new QHBoxLayout(m_statusLine);
    status->setContentsMargins(0, 0, 0, 0);
    m_connecting = new QLabel(m_statusLine);
    m_connecting->setObjectName(QStringLiteral("connection-status"));
    m_connecting->setAlignment(Qt::AlignCenter);
    m_connecting->setFont(orvelFont(15, QFont::Medium));
    setOrvelRole(m_connecting, OrvelRole::muted);
    status->addWidget(m_connecting);
    m_timer = new ConnectionTimer(m_clock, m_timings.timerTick, m_statusLine);
    m_timer->setFont(orvelFont(20, QFont::DemiBold));
    status->addWidget(m_timer);
    column->addSpacing(6);
    column->addWidget(m_statusLine);

    // What the connection is, under its running time: shown only while connected. Each value
    // is read as "label: value"; the captions themselves are not read twice.
    m_details = new QFrame(this);
    m_details->setObjectName(QStringLiteral("connection-details"));
    auto *details = new QGridLayout(m_details);
    details->setContentsMargins(24, 6, 24, 0);
    details->setHorizontalSpacing(12);
    details->setVerticalSpacing(4);
    details->setColumnStretch(1, 1);
    const auto detailRow = [this, details](const char *name) {
        // An empty QGridLayout already reports one row, so the three rows land at 1, 2 and 3, and
        // row 0 stays empty.
        const int at = details->rowCount();
        auto *caption = new QLabel(m_details);
        caption->setFont(orvelFont(13));
        setOrvelRole(caption, OrvelRole::muted);
        orvelMarkDecoration(caption);
        auto *value = new OrvelElidedLabel(m_details);
        value->setObjectName(QStringLiteral("connection-detail-%1").arg(QLatin1String(name)));
        value->setFont(orvelFont(13, QFont::DemiBold));
        value->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
        details->addWidget(caption, at, 0);
        details->addWidget(value, at, 1);
        return DetailRow{caption, value};
    };
    m_detailLocation = detailRow("location");
    m_detailRoute = detailRow("route");
    m_detailExit = detailRow("exitAddress");
    m_details->hide();
    column->addWidget(m_details);
    column->addStretch(4);

    // Banner: shown only without an active subscription.
    auto *banner = new OrvelPanel(this);
    banner->setObjectName(QStringLiteral("subscription-banner"));
    auto *bannerRow = new QHBoxLayout();
    bannerRow->setSpacing(12);
    bannerRow->addWidget(
        new OrvelGlyph(OrvelGlyph::Kind::error, 24, orvelColor(OrvelPalette::error), banner), 0,
        Qt::AlignVCenter);
    auto *bannerTexts = new QVBoxLayout();
    bannerTexts->setSpacing(2);
    m_bannerTitle = new QLabel(banner);
    m_bannerTitle->setFont(orvelFont(15, QFont::DemiBold));
    m_bannerTitle->setWordWrap(true);
    m_bannerSubtitle = new QLabel(banner);
    m_bannerSubtitle->setFont(orvelFont(13));
    m_bannerSubtitle->setWordWrap(true);
    setOrvelRole(m_bannerSubtitle, OrvelRole::muted);
    bannerTexts->addWidget(m_bannerTitle);
    bannerTexts->addWidget(m_bannerSubtitle);
    bannerRow->addLayout(bannerTexts, 1);
    auto *renew = new OrvelButton(OrvelButtonKind::text, QString(), banner);
    renew->setObjectName(QStringLiteral("renew-subscription"));
    connect(renew, &QAbstractButton::clicked, this, [this] {
        // With the operation unset, the button does nothing.
        if (m_ops.openAccessRenewal) {
            m_ops.openAccessRenewal();
        }
    });
    m_renew = renew;
    bannerRow->addWidget(renew, 0, Qt::AlignVCenter);
    banner->contentLayout()->addLayout(bannerRow);
    m_banner = banner;
    column->addWidget(banner);
    column->addSpacing(12);

    // Location card.
    auto *cardContent = new QWidget();
    auto *cardRow = new QHBoxLayout(cardContent);
    cardRow->setContentsMargins(0, 0, 0, 0);
    cardRow->setSpacing(14);
    // Kept so that rebuild() can later insert the flag in front of the globe.
    m_cardRow = cardRow;
    auto *globeBox = new QWidget(cardContent);
    globeBox->setFixedSize(42, 42);
    auto *globeLayout = new QHBoxLayout(globeBox);
    globeLayout->setContentsMargins(0, 0, 0, 0);
    globeLayout->addWidget(new OrvelGlyph(OrvelGlyph::Kind::globe, 26,
                                          orvelColor(OrvelPalette::lightAccent), globeBox),
                           0, Qt::AlignCenter);
    m_cardGlobe = globeBox;
    cardRow->addWidget(globeBox);
    auto *cardText = new OrvelElidedLabel(cardContent);
    cardText->setObjectName(QStringLiteral("location-card-text"));
    cardText->setFont(orvelFont(16, QFont::DemiBold));
    m_cardText = cardText;
    cardRow->addWidget(cardText, 1);
    cardRow->addWidget(new OrvelGlyph(OrvelGlyph::Kind::chevron, 20,
                                      orvelColor(OrvelPalette::mutedText), cardContent));
    m_card = new OrvelTapSurface(cardContent, this);
    m_card->setObjectName(QStringLiteral("open-locations"));
    m_card->setPadding(QMargins(14, 12, 14, 12));
    m_card->setBackgroundColor(orvelColor(OrvelPalette::surface));
    m_card->setIdleBorderColor(orvelColor(OrvelPalette::outline));
    m_card->setShape({.radius = 20, .circle = false});
    column->addWidget(m_card);

    // The transient error message floats over the bottom of the page.
    // The transient error message floats above the location card, edged in the error colour,
    // with a close button; the card's action stays free.
    m_error = new QFrame(this);
    m_error->setObjectName(QStringLiteral("connection-error"));
    setOrvelRole(m_error, OrvelRole::snackBarError);
    m_error->setAttribute(Qt::WA_StyledBackground);
    auto *errorRow = new QHBoxLayout(m_error);
    errorRow->setContentsMargins(12, 10, 6, 10);
    errorRow->setSpacing(10);
    errorRow->addWidget(
        new OrvelGlyph(OrvelGlyph::Kind::error, 20, orvelColor(OrvelPalette::error), m_error), 0,
        Qt::AlignTop);
    m_errorText = new QLabel(m_error);
    m_errorText->setObjectName(QStringLiteral("connection-error-text"));
    m_errorText->setWordWrap(true);
    m_errorText->setTextInteractionFlags(Qt::TextSelectableByMouse);
    m_errorText->setFont(orvelFont(OrvelMetrics::bodyFontPx));
    errorRow->addWidget(m_errorText, 1);
    auto *errorClose = new OrvelButton(OrvelButtonKind::icon, orvelCloseIcon(), QString(), m_error);
    errorClose->setObjectName(QStringLiteral("connection-error-close"));
    errorClose->setIconPixelSize(16);
    connect(errorClose, &QAbstractButton::clicked, this, &OrvelConnectionPage::_hideError);
    m_errorClose = errorClose;
    errorRow->addWidget(errorClose, 0, Qt::AlignTop);
    m_error->hide();
    m_errorTimer.setSingleShot(true);
    connect(&m_errorTimer, &QTimer::timeout, this, &OrvelConnectionPage::_hideError);

    if (m_connection.phase == VlessPhase::connected) {
        // A page opened during a running connection takes over its start. Otherwise the first
        // automatic reconnect would find no session start and set the timer back to zero.
        m_sessionStart = m_connection.connectedAt;
    }
    rebuild();
    // A failure that came while another page was open is shown now.
    if (m_ops.takeUnshownError) {
        // Comes after rebuild(), because _placeError() reads the visibility of the banner, which
        // is first settled there.
        if (const std::optional<QString> unshown = m_ops.takeUnshownError()) {
            _showError(*unshown);
        }
    }
}

OrvelConnectionPage::~OrvelConnectionPage() {
    if (m_sheet) {
        // A sheet hosted by the navigator outlives the page otherwise.
        m_sheet->dismiss();
    }
}

// m_reconnecting carries a recovery across the phases. Say a session began at 10:00 and drops:
// `disconnecting` with recovering() true sets the flag, `idle` without an error keeps it and the
// session start, `preparing` and `connecting` touch neither, and `connected` finds both, keeps
// 10:00 and clears the flag. When the user disconnects and no recovery is reported, `idle` clears
// the session start, and the next connection begins its own.
void OrvelConnectionPage::setConnection(const VlessConnection &connection) {
    const VlessConnection previous = m_connection;
    m_connection = connection;
    const bool recovering = m_ops.recovering && m_ops.recovering();
    switch (connection.phase) {
    case VlessPhase::connected:
        // An automatic reconnect goes on with the same session and its timer.
        if (!(m_reconnecting && m_sessionStart)) {
            m_sessionStart = connection.connectedAt;
        }
        m_reconnecting = false;
        break;
    case VlessPhase::disconnecting:
        // Once set, the flag holds through this phase even if recovering() turns false on the way.
        m_reconnecting = m_reconnecting || recovering;
        break;
    case VlessPhase::idle:
        // Here the flag is decided anew rather than kept: an error ends the recovery, and so does
        // recovering() no longer reporting one.
        m_reconnecting = recovering && !connection.error;
        if (!m_reconnecting) {
            m_sessionStart.reset();
        }
        break;
    case VlessPhase::preparing:
    case VlessPhase::connecting:
        break;
    }
    // Only a changed error opens the message. The same error published again neither reopens a
    // message the user closed nor restarts its timer; after a state without an error it counts as
    // new.
    if (m_connection.error && m_connection.error != previous.error) {
        _showError(*m_connection.error);
    }
    // Runs last, so a message just shown is placed again once the banner's visibility is up to
    // date.
    rebuild();
}

void OrvelConnectionPage::setServers(const VpnServersState &servers) {
    m_servers = servers;
    rebuild();
}

void OrvelConnectionPage::setLanguage(const QString &languageCode) {
    m_strings = DesktopStrings(languageCode);
    // The message is remembered by its key, not its text, so one on screen can be translated
    // again. rebuild() below then refits its height to the new text.
    if (m_errorKey) {
        m_errorText->setText(m_strings.text(*m_errorKey));
    }
    if (m_sheet) {
        m_sheet->setLanguage(languageCode);
    }
    rebuild();
}

// Outside idle the full list is used, so the reserve route setting cannot change which location
// the card names during a connection. In idle the list is filtered by the settings cached at the
// last rebuild().
VpnServersState OrvelConnectionPage::shownList() const {
    if (m_connection.phase != VlessPhase::idle) {
        return m_servers;
    }
    return visibleVpnServers(m_servers, m_settings.reserveRoutes);
}

std::optional<VpnServerItem> OrvelConnectionPage::shownServer() const {
    return shownList().selectedServer();
}

void OrvelConnectionPage::rebuild() {
    // Subscription and settings are read first, because the code below as well as pressPower() and
    // openLocations() work with these cached values. A change in either takes effect here only
    // when rebuild() runs again. With no subscription operation set, the page counts as
    // unsubscribed.
    m_subscribed = m_ops.hasActiveSubscription && m_ops.hasActiveSubscription();
    if (m_ops.currentSettings) {
        m_settings = m_ops.currentSettings();
    }
    const VlessPhase phase = m_connection.phase;
    const bool busy = phase == VlessPhase::preparing || phase == VlessPhase::connecting;
    const bool connected = phase == VlessPhase::connected;

    const bool disconnecting = phase == VlessPhase::disconnecting;
    // Between the automatic end and the new start the phase is briefly idle: it still reads
    // as reconnecting, and the button still cancels.
    const bool reconnecting = m_reconnecting && !connected;
    m_power->setEnabled(m_subscribed && !disconnecting);
    // Connected is tested first, so a running connection keeps its look even without a
    // subscription.
    m_power->setLook(connected      ? OrvelPowerButton::Look::connected
                     : m_subscribed ? OrvelPowerButton::Look::neutral
                                    : OrvelPowerButton::Look::dimmed);
    m_power->setBusy(busy || disconnecting || reconnecting);
    QString caption;
    QString spoken;
    // The order matters: a reconnect passes through the disconnecting and busy phases too, so it
    // has to be tested before them. During its connecting phase the caption reads "cancel" while a
    // screen reader hears "reconnecting"; during its disconnecting phase the button is disabled,
    // so the caption names the state instead of an action.
    if (reconnecting) {
        caption = m_strings.text(disconnecting ? QStringLiteral("reconnecting")
                                               : QStringLiteral("cancel"));
        spoken = m_strings.text(QStringLiteral("reconnecting"));
    } else if (disconnecting) {
        caption = spoken = m_strings.text(QStringLiteral("disconnecting"));
    } else if (busy) {
        caption = m_strings.text(QStringLiteral("cancel"));
        spoken = m_strings.text(QStringLiteral("connecting"));
    } else if (connected) {
        caption = spoken = m_strings.text(QStringLiteral("disconnect"));
    } else {
        caption = spoken = m_strings.text(QStringLiteral("connect"));
    }
    m_power->setCaption(caption);
    m_power->setAccessibleName(spoken);
    // What pressing does, when the caption says something else.
    m_power->setAccessibleDescription(busy || (reconnecting && !disconnecting)
                                          ? m_strings.text(QStringLiteral("cancel"))
                                          : QString());

    QString status;
    if (reconnecting) {
        status = m_strings.text(QStringLiteral("reconnecting"));
    } else if (disconnecting) {
        status = m_strings.text(QStringLiteral("disconnecting"));
    } else if (busy) {
        status = m_strings.text(QStringLiteral("connecting"));
    }
    m_connecting->setText(status);
    // When idle, the label stays visible but empty; only when connected does it give its place to
    // the timer.
    m_connecting->setVisible(!connected);
    // The session start is preferred over the connection's own time, since after an automatic
    // reconnect the latter is newer and would restart the count.
    m_timer->setConnectedAt(connected ? (m_sessionStart ? m_sessionStart : m_connection.connectedAt)
                                      : std::nullopt);
    m_timer->setVisible(connected);
    _updateDetails(connected);

    m_banner->setVisible(!m_subscribed);
    m_bannerTitle->setText(m_strings.text(QStringLiteral("subscriptionExpiredTitle")));
    m_bannerSubtitle->setText(m_strings.text(QStringLiteral("subscriptionExpiredSubtitle")));
    m_renew->setText(m_strings.text(QStringLiteral("renew")));
    m_renew->setAccessibleName(m_renew->text());
    m_renew->setAccessibleDescription(m_bannerTitle->text());
    m_errorClose->setAccessibleName(m_strings.text(QStringLiteral("close")));
    m_errorClose->setToolTip(m_errorClose->accessibleName());

    const auto shown = shownServer();
    OrvelElidedLabel *cardText = m_cardText;
    if (m_subscribed && shown) {
        // The flag widget is cached by country code, so rebuilds for other reasons do not create
        // it again.
        if (!m_cardFlag || m_cardFlagCode != shown->countryCode) {
            // Deleting a widget also takes it out of its layout, so the row keeps no stale entry.
            // On the first pass the pointer is null and this does nothing.
            delete m_cardFlag;
            m_cardFlag = m_ops.flag(shown->countryCode, 42, 13);
            m_cardFlag->setObjectName(QStringLiteral("location-card-flag"));
            m_cardFlagCode = shown->countryCode;
            // Adding it to the row makes it a child of the card's content, which then owns it. The
            // globe stays in the row as well; one of the two is always hidden.
            m_cardRow->insertWidget(0, m_cardFlag);
        }
        m_cardFlag->show();
        m_cardGlobe->hide();
        cardText->setFullText(locationDisplayName(*shown));
    } else {
        if (m_cardFlag) {
            m_cardFlag->hide();
        }
        m_cardGlobe->show();
        cardText->setFullText(m_strings.text(m_subscribed ? QStringLiteral("selectLocation")
                                                          : QStringLiteral("locationsDisabled")));
    }
    m_card->setAccessibleName(cardText->fullText());
    m_card->setEnabled(m_subscribed);
    if (m_subscribed) {
        m_card->setOnTap([this] { openLocations(); });
    } else {
        m_card->setOnTap({});
    }

    // An open sheet gets the filtered list in every phase, unlike the card, which draws on the
    // full list while a connection is up.
    if (m_sheet) {
        m_sheet->setServers(visibleVpnServers(m_servers, m_settings.reserveRoutes));
        m_sheet->setConnection(m_connection);
    }
    // The banner may have come or gone above, which moves the lowest edge the message may reach.
    if (m_error->isVisible()) {
        _placeError();
    }
}

void OrvelConnectionPage::_updateDetails(bool connected) {
    // The condition groups as (connected && operation set), so the details are asked for only
    // while connected.
    const std::optional<VlessConnectionDetails> details =
        connected && m_ops.connectionDetails ? m_ops.connectionDetails() : std::nullopt;
    // The location the connection was made to; the list's own choice when it is not listed.
    std::optional<VpnServerItem> server;
    if (details) {
        for (const VpnServerItem &item : m_servers.servers) {
            if (item.id == details->serverId) {
                server = item;
                break;
            }
        }
    }
    if (details && !server) {
        server = shownServer();
    }
    // Both are needed: details without any location to name leave the block hidden.
    m_details->setVisible(details && server);
    m_details->setAccessibleName(m_strings.text(QStringLiteral("connectionDetails")));
    // A missing value hides its caption along with it. Without an exit address, for example, that
    // row disappears while location and route stay.
    const auto fill = [this](DetailRow &row, const char *captionKey,
                             const std::optional<QString> &value) {
        row.caption->setText(m_strings.text(QString::fromLatin1(captionKey)));
        row.value->setFullText(value.value_or(QString()));
        row.value->setAccessibleName(value ? row.caption->text() + QStringLiteral(": ") + *value
                                           : QString());
        row.caption->setVisible(value.has_value());
        row.value->setVisible(value.has_value());
    };
    // The rows are emptied too, not just hidden with their frame, so values of an ended connection
    // do not linger.
    if (!details || !server) {
        for (DetailRow *row : {&m_detailLocation, &m_detailRoute, &m_detailExit}) {
            fill(*row, "", std::nullopt);
        }
        return;
    }
    fill(m_detailLocation, "detailLocation", locationDisplayName(*server));
    fill(m_detailRoute, "detailRoute",
         server->reserveRoute ? reserveRouteLabel(*server->reserveRoute)
                              : m_strings.text(QStringLiteral("routeMain")));
    fill(m_detailExit, "detailExitAddress", details->exitAddress);
}

// isVisibleTo() ignores whether the page itself is on screen, so this also answers for a page not
// yet shown. An unknown row name gives an empty string, the same as a hidden row.
QString OrvelConnectionPage::detailText(const QString &row) const {
    const OrvelElidedLabel *value = row == u"location"      ? m_detailLocation.value
                                    : row == u"route"       ? m_detailRoute.value
                                    : row == u"exitAddress" ? m_detailExit.value
                                                            : nullptr;
    return value && m_details->isVisibleTo(this) && value->isVisibleTo(this) ? value->fullText()
                                                                             : QString();
}

void OrvelConnectionPage::pressPower() {
    // Mirrors the condition that enables the button, so a call that does not come from a click is
    // held to the same rule.
    if (!m_subscribed || m_connection.phase == VlessPhase::disconnecting) {
        return;
    }
    // Any phase but idle means cancel or disconnect. The flag covers the short idle gap inside a
    // reconnect, where a press would otherwise start a second connect.
    if (m_connection.phase != VlessPhase::idle || m_reconnecting) {
        // Cleared before the disconnect starts, since the task may publish new states before
        // startDetached() returns, and those should no longer read as part of a reconnect.
        m_reconnecting = false;
        startDetached(m_ops.disconnect(), "connection page disconnect");
        return;
    }
    const VpnServersState list = shownList();
    const auto shown = list.selectedServer();
    // With no location to connect to, the press opens the list instead.
    if (!shown) {
        openLocations();
        return;
    }
    // The shown location can differ from the stored choice: with "a" stored and "b" shown,
    // `select` is true and "b" is selected before connecting.
    const bool select = list.selectedServerId != shown->id;
    startDetached(_connectShown(QPointer<OrvelConnectionPage>(this), m_ops, *shown, select),
                  "connection page connect");
}

QCoro::Task<> OrvelConnectionPage::_connectShown(QPointer<OrvelConnectionPage> page,
                                                 ConnectionPageOperations operations,
                                                 VpnServerItem server, bool select) {
    // A static coroutine with its arguments held by value: the page may be destroyed during an
    // await, so nothing here goes through `this`. Only the selection suspends before the connect,
    // so only then is the page checked; if it is gone, no connection is started.
    if (select) {
        co_await operations.selectServer(server.id);
        if (!page) {
            co_return;
        }
    }
    // Read through the operation after the selection, not from m_settings, so settings changed
    // since the last rebuild() count for this connection.
    const SettingsState settings = operations.currentSettings();
    SplitTunnelConfig splitTunnel = settings.splitTunnel;
    QStringList dnsServers = settings.protocol.dnsServers();
    auto connecting =
        operations.connectServer(server.id, std::move(splitTunnel), std::move(dnsServers));
    co_await std::move(connecting);
}

void OrvelConnectionPage::openLocations() {
    // A second call while the sheet is showing must not stack another one on top.
    if (!m_subscribed || (m_sheet && m_sheet->isVisible())) {
        return;
    }
    auto *sheet = new LocationsSheet(m_ops, visibleVpnServers(m_servers, m_settings.reserveRoutes),
                                     m_connection, m_strings.languageCode());
    m_sheet = sheet;
    if (OrvelNavigator *navigator = OrvelNavigator::of(this)) {
        // Held as a plain object: while the navigator itself is being torn down it is no
        // longer a navigator, and the cast below says so.
        QPointer<QObject> host(navigator);
        sheet->setDismiss([host, sheet] {
            if (auto *navigator = qobject_cast<OrvelNavigator *>(host.data())) {
                navigator->remove(sheet);
            }
        });
        navigator->push(sheet, OrvelRouteKind::sheet);
        return;
    }
    // Without a navigator the page hosts the sheet over itself.
    auto *overlay = new SheetOverlay(this, [sheet] { sheet->dismiss(); });
    m_sheetOverlay = overlay;
    // Gives the overlay ownership of the sheet, so deleting the overlay deletes both. setParent()
    // also hides a widget, which is why show() is called on the sheet below.
    sheet->setParent(overlay);
    QPointer<QWidget> overlayRef(overlay);
    sheet->setDismiss([overlayRef] {
        if (overlayRef) {
            // Hidden at once, so openLocations() no longer sees a visible sheet and can open a new
            // one. The deletion is deferred because this can run from inside the overlay's own
            // mouseReleaseEvent().
            overlayRef->hide();
            overlayRef->deleteLater();
        }
    });
    overlay->setGeometry(rect());
    overlay->setSheet(sheet);
    overlay->show();
    sheet->show();
    overlay->raise();
    // The overlay has just gone on top of the page, so a message still showing is lifted above it
    // to stay readable.
    if (m_error->isVisible()) {
        m_error->raise();
    }
}

QString OrvelConnectionPage::errorMessage() const {
    return m_error->isVisibleTo(this) ? m_errorText->text() : QString();
}

void OrvelConnectionPage::_showError(const QString &key) {
    if (m_ops.errorShown) {
        m_ops.errorShown(key);
    }
    m_errorKey = key;
    // The text must be set before _placeError(), which derives the height from how it wraps.
    m_errorText->setText(m_strings.text(key));
    m_error->setAccessibleName(m_errorText->text());
    m_error->show();
    _placeError();
    m_error->raise();
    // start() on a running timer begins it again, so a second message gets its full time, not the
    // rest of the first one's.
    m_errorTimer.start(m_timings.errorMessageDuration);
}

void OrvelConnectionPage::_hideError() {
    m_errorTimer.stop();
    // Without a key, setLanguage() leaves the closed message alone.
    m_errorKey.reset();
    m_error->hide();
}

void OrvelConnectionPage::_placeError() {
    const int margin = 12;
    const int width = std::max(0, this->width() - 2 * margin);
    const int hfw = m_error->heightForWidth(width);
    // heightForWidth() answers -1 when the height does not depend on the width; the size hint is
    // used then.
    const int height = hfw > 0 ? hfw : m_error->sizeHint().height();
    // Above the location card (and the banner when it shows), never over their buttons.
    int bottom = this->height() - margin;
    // Takes the highest top edge among the visible widgets, less an 8 px gap. On a 600 px page
    // with the card at 520 and the banner at 440, `bottom` goes from 588 to 512 to 432, and a 50
    // px message lands at y = 382. The cast gives both list elements one type, which the loop
    // needs.
    for (const QWidget *keepClear : {static_cast<QWidget *>(m_card), m_banner}) {
        if (keepClear->isVisibleTo(this)) {
            bottom = std::min(bottom, keepClear->geometry().top() - 8);
        }
    }
    // On a page too low for the message it starts at the top edge, so its first lines stay in
    // view.
    m_error->setGeometry(margin, std::max(0, bottom - height), width, height);
}

void OrvelConnectionPage::resizeEvent(QResizeEvent *event) {
    QWidget::resizeEvent(event);
    _placeError();
    // The overlay is in no layout, so it has to follow the page by hand; its own resizeEvent()
    // then fits the sheet again.
    if (m_sheetOverlay) {
        m_sheetOverlay->setGeometry(rect());
    }
}

} // namespace orvel
