/*
 * Builds the sheet that lists VPN locations, with a search field, and starts a connection when a
 * row is tapped. Servers, connection and language come in through setters, and the body is thrown
 * away and built anew by _rebuild whenever one of them or the search text changes. A tap runs as a
 * detached coroutine, which selects the server, closes the sheet and then reconnects if needed,
 * using the states recorded when the rows were built. The small widgets at the top draw the elided
 * names, the marks and the loading spinner used in that body.
 */
#include "client/screens/locations_sheet.h"

#include "client/core/async.h"
#include "client/screens/country_flag_image.h"
#include "client/screens/country_names.h"
#include "client/screens/desktop_strings.h"
#include "client/screens/navigator.h"
#include "client/screens/orvel_widgets.h"
#include "client/screens/theme.h"

#include <QApplication>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLineEdit>
#include <QPainter>
#include <QPainterPath>
#include <QScrollArea>
#include <QSignalBlocker>
#include <QTimerEvent>
#include <QVBoxLayout>

#include <cmath>

namespace orvel {

namespace {

QIcon closeIcon() {
    QPixmap pixmap(48, 48);
    // 48 device pixels at ratio 2 make a 24 by 24 canvas, so the cross from 7 to 17 is centred on
    // 12. The ratio has to be set before the painter opens for it to draw in these units.
    pixmap.setDevicePixelRatio(2.0);
    pixmap.fill(Qt::transparent);
    QPainter p(&pixmap);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(QPen(orvelColor(OrvelPalette::text), 2.0, Qt::SolidLine, Qt::RoundCap));
    p.drawLine(QPointF(7, 7), QPointF(17, 17));
    p.drawLine(QPointF(17, 7), QPointF(7, 17));
    return QIcon(pixmap);
}

// A magnifier.
QIcon searchIcon() {
    return orvelLineIcon(
        [](QPainter &p) {
            p.drawEllipse(QPointF(10.2, 10.2), 6.6, 6.6);
            // At 45 degrees the circle's edge lies at about 10.2 + 6.6 * 0.707 = 14.87, so the
            // handle starts just outside it.
            p.drawLine(QPointF(15.12, 15.12), QPointF(20.4, 20.4));
        },
        orvelColor(OrvelPalette::mutedText), 2.16);
}

// Case folded, with "ё" read as "е", as people type it.
QString searchable(const QString &text) {
    QString folded = text.toCaseFolded();
    // Folding comes first, so a capital "Ё" has already become "ё" and one replacement covers
    // both.
    folded.replace(QChar(0x0451), QChar(0x0435));
    return folded;
}

} // namespace

// Uses makeFlag when it is set and otherwise a square CountryFlagImage. The caller gives the
// widget its parent, as _row does.
QWidget *ConnectionPageOperations::flag(const QString &code, int size, qreal radius) const {
    if (makeFlag) {
        return makeFlag(code, size, radius);
    }
    return new CountryFlagImage(code, size, size, radius, flags);
}

// Falls back from country name to upper-cased code to id, where a blank counts as missing: a name
// of "  " with code "de" shows "DE". Trimming is only for the test; the name itself is returned as
// stored.
QString locationDisplayName(const VpnServerItem &server) {
    if (!server.countryName.trimmed().isEmpty()) {
        return server.countryName;
    }
    if (!server.countryCode.trimmed().isEmpty()) {
        return server.countryCode.toUpper();
    }
    return server.id;
}

// ---- OrvelElidedLabel ---------------------------------------------------------------------------

OrvelElidedLabel::OrvelElidedLabel(QWidget *parent) : QLabel(parent) {
    // The layout ignores the text's natural width, so a long name is cut short instead of widening
    // the row.
    setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
}

// Keeps the text twice: m_full is what paintEvent draws, while the label's own text gives QLabel
// its height. Calling plain setText would therefore not change what is drawn.
void OrvelElidedLabel::setFullText(const QString &text) {
    m_full = text;
    setText(text);
    setToolTip(QString());
    update();
}

QSize OrvelElidedLabel::minimumSizeHint() const {
    // Width 0 lets the layout shrink the label as far as it must, while the height still fits the
    // font.
    return {0, QLabel::minimumSizeHint().height()};
}

void OrvelElidedLabel::paintEvent(QPaintEvent *) {
    QPainter p(this);
    const QRect r = contentsRect();
    p.setFont(font());
    p.setPen(palette().color(QPalette::WindowText));
    // Elided at paint time, so the cut follows the current width with no resize handling.
    const QString shown = fontMetrics().elidedText(m_full, Qt::ElideRight, r.width());
    p.drawText(r, int(alignment()) | Qt::TextSingleLine, shown);
}

// ---- OrvelGlyph ---------------------------------------------------------------------------------

OrvelGlyph::OrvelGlyph(Kind kind, int px, QColor color, QWidget *parent)
    : QWidget(parent), m_kind(kind), m_px(px), m_color(std::move(color)) {
    setFixedSize(px, px);
    // Clicks pass through to whatever lies beneath, so a mark does not block taps on its row.
    setAttribute(Qt::WA_TransparentForMouseEvents);
    orvelMarkDecoration(this);
}

void OrvelGlyph::paintEvent(QPaintEvent *) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    // Drawn on a 24-unit grid.
    const qreal s = m_px / 24.0;
    // The pen scales along with the shape: at 22 px the factor is 22 / 24 and the 1.8 line becomes
    // 1.65 px wide.
    p.scale(s, s);
    QPen pen(m_color, 1.8, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
    p.setPen(pen);
    p.setBrush(Qt::NoBrush);
    switch (m_kind) {
    case Kind::globe:
        p.drawEllipse(QPointF(12, 12), 9, 9);
        p.drawEllipse(QPointF(12, 12), 4, 9);
        p.drawLine(QPointF(3, 12), QPointF(21, 12));
        break;
    case Kind::chevron:
        p.drawPolyline(QPolygonF({QPointF(9, 6), QPointF(15, 12), QPointF(9, 18)}));
        break;
    case Kind::check: {
        p.setPen(Qt::NoPen);
        p.setBrush(m_color);
        p.drawEllipse(QPointF(12, 12), 10, 10);
        // The tick takes the page background colour, so it looks cut out of the filled disc.
        QPen mark(orvelColor(OrvelPalette::pageBackground), 2.2, Qt::SolidLine, Qt::RoundCap,
                  Qt::RoundJoin);
        p.setPen(mark);
        p.setBrush(Qt::NoBrush);
        p.drawPolyline(QPolygonF({QPointF(7.5, 12.5), QPointF(10.5, 15.5), QPointF(16.5, 9)}));
        break;
    }
    case Kind::circle:
        p.drawEllipse(QPointF(12, 12), 9.5, 9.5);
        break;
    case Kind::error:
        p.drawEllipse(QPointF(12, 12), 9.5, 9.5);
        p.drawLine(QPointF(12, 7.5), QPointF(12, 13));
        // Without a pen the dot keeps its radius of 1.2 instead of growing by half the line width.
        p.setPen(Qt::NoPen);
        p.setBrush(m_color);
        p.drawEllipse(QPointF(12, 16.5), 1.2, 1.2);
        break;
    case Kind::close:
        p.drawLine(QPointF(7, 7), QPointF(17, 17));
        p.drawLine(QPointF(17, 7), QPointF(7, 17));
        break;
    }
}

// ---- OrvelSpinner -------------------------------------------------------------------------------

OrvelSpinner::OrvelSpinner(int diameter, QWidget *parent) : QWidget(parent), m_diameter(diameter) {
    setFixedSize(diameter, diameter);
    setAttribute(Qt::WA_TransparentForMouseEvents);
}

// drawArc counts in sixteenths of a degree, anticlockwise from three o'clock. The negated start
// makes the 100 degree arc turn clockwise as m_angle grows: at 90 it starts at six o'clock.
void OrvelSpinner::paintEvent(QPaintEvent *) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const qreal w = 3.0;
    // The stroke lies half outside its path, so the inset keeps it from being clipped at the
    // widget's edge.
    const QRectF r = QRectF(rect()).adjusted(w, w, -w, -w);
    p.setPen(QPen(orvelColor(OrvelPalette::lightAccent), w, Qt::SolidLine, Qt::RoundCap));
    p.drawArc(r, -m_angle * 16, 100 * 16);
}

void OrvelSpinner::showEvent(QShowEvent *event) {
    QWidget::showEvent(event);
    // The timer runs only while the spinner is shown. A show event can arrive twice without a hide
    // between, and the test keeps a second timer from starting that nothing would stop.
    if (!m_timer) {
        m_timer = startTimer(16);
    }
}

void OrvelSpinner::hideEvent(QHideEvent *event) {
    QWidget::hideEvent(event);
    if (m_timer) {
        killTimer(m_timer);
        m_timer = 0;
    }
}

void OrvelSpinner::timerEvent(QTimerEvent *event) {
    if (event->timerId() == m_timer) {
        // 6 degrees every 16 ms is 60 steps, or about 0.96 s for a turn.
        m_angle = (m_angle + 6) % 360;
        update();
    }
}

// ---- LocationsSheet -----------------------------------------------------------------------------

LocationsSheet::LocationsSheet(ConnectionPageOperations operations, VpnServersState visible,
                               VlessConnection connection, QString languageCode, QWidget *parent)
    : QFrame(parent), m_ops(std::move(operations)), m_servers(std::move(visible)),
      m_connection(std::move(connection)), m_language(std::move(languageCode)) {
    setObjectName(QStringLiteral("locations-sheet"));
    setAttribute(Qt::WA_StyledBackground);
    setOrvelRole(this, OrvelRole::sheet);

    auto *column = new QVBoxLayout(this);
    column->setContentsMargins(20, 14, 20, 20);
    column->setSpacing(12);

    auto *header = new QHBoxLayout();
    header->setSpacing(8);
    m_title = new QLabel(this);
    m_title->setFont(orvelFont(20, QFont::DemiBold));
    header->addWidget(m_title, 1);
    m_close = new OrvelButton(OrvelButtonKind::icon, closeIcon(), QString(), this);
    m_close->setObjectName(QStringLiteral("close-locations"));
    connect(m_close, &QAbstractButton::clicked, this, &LocationsSheet::dismiss);
    header->addWidget(m_close);
    column->addLayout(header);

    m_search = new QLineEdit(this);
    m_search->setObjectName(QStringLiteral("locations-search"));
    m_search->addAction(searchIcon(), QLineEdit::LeadingPosition);
    m_search->installEventFilter(this);
    // Stays hidden until _rebuild finds the list long enough to need searching.
    m_search->hide();
    connect(m_search, &QLineEdit::textChanged, this, [this] { _rebuild(); });
    column->addWidget(m_search);

    m_bodyLayout = new QVBoxLayout();
    m_bodyLayout->setContentsMargins(0, 0, 0, 0);
    column->addLayout(m_bodyLayout, 1);

    // Both calls come last because they use the widgets made above: _retranslate the title, search
    // field and close button, _rebuild the search field and the body layout.
    _retranslate();
    _rebuild();
}

void LocationsSheet::setServers(VpnServersState visible) {
    // An unchanged list is ignored, since a rebuild replaces the scroll area and with it the
    // user's place in the list.
    if (visible == m_servers) {
        return;
    }
    m_servers = std::move(visible);
    _rebuild();
}

void LocationsSheet::setConnection(VlessConnection connection) {
    if (connection == m_connection) {
        return;
    }
    m_connection = std::move(connection);
    _rebuild();
}

// The body needs rebuilding too: its texts are made for one language, and the search matches
// country names in that language.
void LocationsSheet::setLanguage(const QString &languageCode) {
    m_language = languageCode;
    _retranslate();
    _rebuild();
}

void LocationsSheet::dismiss() {
    if (m_dismiss) {
        // The dismiss may delete this sheet.
        auto dismiss = m_dismiss;
        dismiss();
    } else {
        // Hidden at once and deleted later, so a caller further up the stack can return through
        // the sheet, and _tap sees it as closed.
        hide();
        deleteLater();
    }
}

QList<OrvelTapSurface *> LocationsSheet::rows() const {
    return m_rows;
}

QString LocationsSheet::emptyText() const {
    // Covers both the empty body and the no-match message, as _rebuild points m_emptyLabel at
    // whichever it shows.
    return m_emptyLabel ? m_emptyLabel->text() : QString();
}

QSize LocationsSheet::sizeHint() const {
    const QWidget *host = parentWidget();
    if (!host) {
        return {380, 500};
    }
    // Full width of the parent and a fixed share of its height; the size above serves only a sheet
    // without a parent.
    return {host->width(), int(std::lround(host->height() * kHeightFactor))};
}

// Passes on the active state and selection that the rows were built with, so the tap is judged by
// what the user saw even if either changes while the coroutine waits.
void LocationsSheet::tapServer(const QString &serverId) {
    startDetached(
        _tap(QPointer<LocationsSheet>(this), m_ops, serverId, m_builtActive, m_builtSelectedId),
        "locations sheet tap");
}

// Works only from its parameters, which are held by value in the coroutine's frame, because the
// sheet may be gone after any wait. The QPointer turns null when that happens.
QCoro::Task<> LocationsSheet::_tap(QPointer<LocationsSheet> sheet,
                                   ConnectionPageOperations operations, QString serverId,
                                   bool wasActive, std::optional<QString> selectedId) {
    co_await operations.selectServer(serverId);
    // Closed meanwhile (a tap beside it, a back request): its route is hidden at once and
    // deleted later.
    if (!sheet || !sheet->isVisible()) {
        co_return;
    }
    // From here on the sheet may be deleted and is not touched again.
    sheet->dismiss();
    // Tapping the server already selected while not connected only closes the sheet. With "a"
    // selected and no connection, "a" stops here and "b" connects; with an active connection,
    // either one reconnects.
    if (!wasActive && selectedId == serverId) {
        co_return;
    }
    // The phase is read now, not taken from the tap, since it may have moved on during the
    // selection.
    if (operations.currentPhase() != VlessPhase::idle) {
        co_await operations.disconnect();
    }
    // Read after the disconnect, so changes made to the settings during the wait are included.
    const SettingsState settings = operations.currentSettings();
    SplitTunnelConfig splitTunnel = settings.splitTunnel;
    QStringList dnsServers = settings.protocol.dnsServers();
    auto connecting = operations.connectServer(std::move(serverId), std::move(splitTunnel),
                                               std::move(dnsServers));
    co_await std::move(connecting);
}

// Looks for the query as a substring of the shown name and of each country name for the server's
// code. " GER " becomes "ger" and matches "Germany"; a blank query matches every server.
bool LocationsSheet::matchesQuery(const VpnServerItem &server, const QString &query,
                                  const QString &languageCode) {
    const QString needle = searchable(query.trimmed());
    if (needle.isEmpty()) {
        return true;
    }
    QStringList names = countryNames(server.countryCode, languageCode);
    names.prepend(locationDisplayName(server));
    for (const QString &name : names) {
        if (searchable(name).contains(needle)) {
            return true;
        }
    }
    return false;
}

void LocationsSheet::showEvent(QShowEvent *event) {
    QFrame::showEvent(event);
    // The handler is registered once per sheet. The flag is set only when a navigator is found, so
    // a show without one leaves the next show to try again.
    if (m_backHandled) {
        return;
    }
    if (OrvelNavigator *navigator = OrvelNavigator::of(this)) {
        // Escape in a search field that holds text empties it; the next one closes the sheet.
        m_backHandled = true;
        // The navigator may hold the handler longer than the sheet lives, so it checks a QPointer
        // instead of capturing this.
        QPointer<LocationsSheet> sheet(this);
        navigator->addBackHandler(m_search, [sheet] {
            return sheet && sheet->m_search->hasFocus() && sheet->_clearSearch();
        });
    }
}

bool LocationsSheet::eventFilter(QObject *watched, QEvent *event) {
    // Without a navigator the field sees Escape itself.
    if (watched == m_search && event->type() == QEvent::KeyPress &&
        static_cast<QKeyEvent *>(event)->key() == Qt::Key_Escape && _clearSearch()) {
        // The key is swallowed only if there was text to clear; in an empty field Escape goes on
        // to its normal handling.
        return true;
    }
    return QFrame::eventFilter(watched, event);
}

// Returns whether there was anything to clear, which tells both Escape paths if the key was used.
// Clearing emits textChanged, so the body is already rebuilt on return.
bool LocationsSheet::_clearSearch() {
    if (m_search->text().isEmpty()) {
        return false;
    }
    m_search->clear();
    return true;
}

// Both callers first check that reloadServers is set, because the click calls it without a test.
// They sit in different branches of _rebuild, so m_retry refers to the one retry button of the
// current body.
QWidget *LocationsSheet::_retryButton(const QString &why, QWidget *parent) {
    const DesktopStrings strings(m_language);
    auto *retry =
        new OrvelButton(OrvelButtonKind::outlined, strings.text(QStringLiteral("retry")), parent);
    orvelSetControl(retry, QStringLiteral("locations-retry"), retry->text());
    // The reason for the failure goes with the button, so a screen reader user who lands on it
    // hears why it is there.
    retry->setAccessibleDescription(why);
    // The click works from its own copy of the operation and does not reach back into the sheet.
    const auto reload = m_ops.reloadServers;
    connect(retry, &QAbstractButton::clicked, this,
            [reload] { startDetached(reload(), "reload server list"); });
    m_retry = retry;
    return retry;
}

// Covers only the parts that outlive a rebuild; texts in the body are set by _rebuild.
void LocationsSheet::_retranslate() {
    const DesktopStrings strings(m_language);
    m_title->setText(strings.text(QStringLiteral("locations")));
    m_search->setPlaceholderText(strings.text(QStringLiteral("searchLocations")));
    m_search->setAccessibleName(strings.text(QStringLiteral("searchLocations")));
    m_close->setToolTip(strings.text(QStringLiteral("close")));
    m_close->setAccessibleName(strings.text(QStringLiteral("close")));
}

void LocationsSheet::_rebuild() {
    const DesktopStrings strings(m_language);
    // Recorded together with the rows so that tapServer can hand over exactly what they display.
    m_builtActive = m_connection.active();
    const auto selected = m_servers.selectedServer();
    m_builtSelectedId = selected ? std::optional<QString>(selected->id) : std::nullopt;

    // These point into the old body, so they are reset before it goes; otherwise rows() and
    // emptyText() could return widgets that are about to be deleted.
    m_rows.clear();
    m_emptyLabel = nullptr;
    m_retry = nullptr;
    const bool withSearch = m_servers.servers.size() > kSearchThreshold;
    if (!withSearch && !m_search->text().isEmpty()) {
        // Clearing rebuilds again; this build goes on with the empty query.
        const QSignalBlocker quiet(m_search);
        m_search->clear();
    }
    m_search->setVisible(withSearch);
    // A keyboard user whose control goes with the old body keeps the focus in the sheet.
    QWidget *focus = QApplication::focusWidget();
    // Has to be read before the old body is hidden, as hiding a focused widget moves the focus.
    // While the user types, the focus is in the search field, outside the body, and stays there.
    const bool focusInBody = focus && m_bodyContent && m_bodyContent->isAncestorOf(focus);
    if (m_bodyContent) {
        m_bodyContent->hide();
        // Deletion waits for the event loop, so an old row or retry button still handling its own
        // click is not destroyed under it. Hiding it meanwhile frees its space in the layout.
        m_bodyContent->deleteLater();
        m_bodyContent = nullptr;
    }

    auto *content = new QWidget(this);
    auto *layout = new QVBoxLayout(content);
    layout->setContentsMargins(0, 0, 0, 0);
    // The spinner shows only when there is nothing to list. A reload with servers present keeps
    // the list on screen, and while loading with none an earlier error is not shown.
    if (m_servers.servers.isEmpty() && m_servers.isLoading) {
        m_body = Body::loading;
        layout->addStretch(1);
        auto *spinner = new OrvelSpinner(36, content);
        spinner->setObjectName(QStringLiteral("locations-loading"));
        spinner->setAccessibleName(strings.text(QStringLiteral("loading")));
        layout->addWidget(spinner, 0, Qt::AlignHCenter);
        layout->addStretch(1);
    } else if (m_servers.servers.isEmpty()) {
        m_body = Body::empty;
        layout->addStretch(1);
        auto *mark = new OrvelMark(52, content);
        mark->setFixedSize(52, 52);
        layout->addWidget(mark, 0, Qt::AlignHCenter);
        layout->addSpacing(16);
        m_emptyLabel = new QLabel(content);
        m_emptyLabel->setObjectName(QStringLiteral("locations-empty"));
        m_emptyLabel->setWordWrap(true);
        m_emptyLabel->setAlignment(Qt::AlignCenter);
        setOrvelRole(m_emptyLabel, OrvelRole::muted);
        m_emptyLabel->setFont(orvelFont(OrvelMetrics::bodyFontPx));
        // The error is a string key, not finished text, so it follows the language; without one
        // the list is simply empty.
        m_emptyLabel->setText(
            strings.text(m_servers.error.value_or(QStringLiteral("noActiveServers"))));
        layout->addWidget(m_emptyLabel);
        if (m_servers.error && m_ops.reloadServers) {
            // A failed load is not the end: the list can be asked for again from here.
            layout->addSpacing(16);
            layout->addWidget(_retryButton(m_emptyLabel->text(), content), 0, Qt::AlignHCenter);
        }
        // One part of stretch above and two below put the group over the middle: of 300 spare
        // pixels, 100 go above it and 200 below.
        layout->addStretch(2);
    } else {
        m_body = Body::list;
        if (m_servers.error && m_ops.reloadServers) {
            // The list shown is the last one that loaded; a newer load failed.
            auto *failed = new QFrame(content);
            failed->setObjectName(QStringLiteral("locations-load-failed"));
            setOrvelRole(failed, OrvelRole::snackBarError);
            failed->setAttribute(Qt::WA_StyledBackground);
            auto *failedRow = new QHBoxLayout(failed);
            failedRow->setContentsMargins(12, 8, 8, 8);
            failedRow->setSpacing(10);
            auto *why = new QLabel(strings.text(*m_servers.error), failed);
            why->setObjectName(QStringLiteral("locations-error"));
            why->setWordWrap(true);
            why->setFont(orvelFont(13));
            failedRow->addWidget(why, 1);
            failedRow->addWidget(_retryButton(why->text(), failed), 0, Qt::AlignVCenter);
            layout->addWidget(failed);
            layout->addSpacing(kRowSpacing);
        }
        QList<VpnServerItem> found;
        for (const VpnServerItem &server : m_servers.servers) {
            // Without a search field every server is kept; the order of the list is unchanged
            // either way.
            if (!withSearch || matchesQuery(server, m_search->text(), m_language)) {
                found.append(server);
            }
        }
        auto *scroll = new QScrollArea(content);
        // Only a viewport: Tab goes to the controls inside, which it scrolls into view.
        scroll->setFocusPolicy(Qt::NoFocus);
        scroll->setObjectName(QStringLiteral("locations-list"));
        // The inner widget follows the viewport's width, so with no horizontal bar long names are
        // elided instead of running out of sight.
        scroll->setWidgetResizable(true);
        scroll->setFrameShape(QFrame::NoFrame);
        scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
        auto *inner = new QWidget(scroll);
        inner->setAutoFillBackground(false);
        auto *rows = new QVBoxLayout(inner);
        rows->setContentsMargins(0, 0, 0, 0);
        rows->setSpacing(kRowSpacing);
        for (const VpnServerItem &server : found) {
            // With no server selected the optional is empty and equals no id, so no row is marked.
            rows->addWidget(_row(server, m_builtSelectedId == server.id));
        }
        // Reached only through a search, since the list itself is not empty in this branch. The
        // body still counts as a list.
        if (found.isEmpty()) {
            m_emptyLabel = new QLabel(strings.text(QStringLiteral("noLocationsFound")), inner);
            m_emptyLabel->setObjectName(QStringLiteral("locations-no-match"));
            m_emptyLabel->setAlignment(Qt::AlignCenter);
            m_emptyLabel->setWordWrap(true);
            setOrvelRole(m_emptyLabel, OrvelRole::muted);
            m_emptyLabel->setFont(orvelFont(OrvelMetrics::bodyFontPx));
            rows->addSpacing(24);
            rows->addWidget(m_emptyLabel);
        }
        // Takes up the spare height, so a few rows stay at the top instead of spreading out.
        rows->addStretch(1);
        scroll->setWidget(inner);
        scroll->viewport()->setAutoFillBackground(false);
        layout->addWidget(scroll);
    }
    m_bodyContent = content;
    m_bodyLayout->addWidget(content);
    // Done once the new body is in place: the focus goes to its first tab stop, or to the close
    // button when it has none, as with the spinner.
    if (focusInBody) {
        QWidget *next = orvelTabStop(content);
        (next ? next : static_cast<QWidget *>(m_close))->setFocus(Qt::OtherFocusReason);
    }
}

// Lays out flag, names, latency and mark in a plain widget, then wraps it in a tap surface that
// carries the row's accessible name, state and tap. The result has no parent until the caller adds
// it to a layout.
QWidget *LocationsSheet::_row(const VpnServerItem &server, bool selected) {
    auto *content = new QWidget();
    auto *row = new QHBoxLayout(content);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(12);

    QWidget *flag = m_ops.flag(server.countryCode, 40, 11);
    flag->setParent(content);
    flag->setObjectName(QStringLiteral("location-flag"));
    row->addWidget(flag);

    auto *texts = new QVBoxLayout();
    texts->setSpacing(2);
    auto *name = new OrvelElidedLabel(content);
    name->setObjectName(QStringLiteral("location-name"));
    name->setFont(orvelFont(15, QFont::DemiBold));
    name->setFullText(locationDisplayName(server));
    texts->addWidget(name);
    if (server.reserveRoute) {
        auto *route = new OrvelElidedLabel(content);
        route->setObjectName(QStringLiteral("location-route"));
        setOrvelRole(route, OrvelRole::muted);
        route->setFont(orvelFont(12));
        route->setFullText(reserveRouteLabel(*server.reserveRoute));
        texts->addWidget(route);
    }
    // The texts take all the spare width, which pushes the latency and the mark to the right edge.
    row->addLayout(texts, 1);

    const DesktopStrings strings(m_language);
    // Only a missing value leaves the label out; a ping of 0 is still shown.
    if (server.pingMs) {
        auto *latency =
            new QLabel(strings.count(QStringLiteral("latencyMs"), *server.pingMs), content);
        latency->setObjectName(QStringLiteral("location-latency"));
        setOrvelRole(latency, OrvelRole::muted);
        latency->setFont(orvelFont(12));
        row->addWidget(latency);
    }

    auto *mark = selected ? new OrvelGlyph(OrvelGlyph::Kind::check, 22,
                                           orvelColor(OrvelPalette::lightAccent), content)
                          : new OrvelGlyph(OrvelGlyph::Kind::circle, 22,
                                           orvelColor(OrvelPalette::mutedText), content);
    mark->setObjectName(QStringLiteral("location-mark"));
    row->addWidget(mark);

    auto *surface = new OrvelTapSurface(content);
    surface->setObjectName(QStringLiteral("location-row"));
    surface->setProperty("serverId", server.id);
    surface->setProperty("selected", selected);
    surface->setAccessibleName(locationDisplayName(server));
    // The row is described as a whole on the surface, route first and then latency, with a
    // separate wording meant for speech. With neither, the description is empty.
    QStringList described;
    if (server.reserveRoute) {
        described.append(reserveRouteLabel(*server.reserveRoute));
    }
    if (server.pingMs) {
        described.append(strings.count(QStringLiteral("latencySpoken"), *server.pingMs));
    }
    surface->setAccessibleDescription(described.join(QStringLiteral(", ")));
    surface->setChoiceState(selected);
    surface->setPadding(QMargins(12, 10, 14, 10));
    surface->setShape({.radius = 16, .circle = false});
    surface->setBackgroundColor(
        orvelColor(selected ? OrvelPalette::selectedTile : OrvelPalette::surface));
    surface->setIdleBorderColor(
        orvelColor(selected ? OrvelPalette::accent : OrvelPalette::outline));
    // Copied because server refers to an item of a list that _rebuild drops when it returns, long
    // before a tap.
    const QString id = server.id;
    surface->setOnTap([this, id] { tapServer(id); });
    // Kept in display order for rows(). The list does not own the surfaces; they go with the body
    // they are placed in.
    m_rows.append(surface);
    return surface;
}

} // namespace orvel
