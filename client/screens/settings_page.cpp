/*
 * Builds the settings screen as one scrolling column of panels and keeps its controls in step with
 * stored state. User input flows from a control's signal to a function in the operations, and the
 * save runs as a detached coroutine. State flows back through stateChanged into the sync methods,
 * which write controls under signal blockers so that a refresh does not start a new save. The
 * constructor must create the labels and controls before it calls _retranslate, which fills them.
 * Coroutines hold a guarded pointer to the page and test it after waiting, because the page may be
 * destroyed meanwhile.
 */
#include "client/screens/settings_page.h"

#include "client/account/auth_controller.h"
#include "client/core/async.h"
#include "client/core/errors.h"
#include "client/screens/diagnostics_dialog.h"
#include "client/screens/navigator.h"
#include "client/screens/orvel_widgets.h"
#include "client/screens/theme.h"
#include "client/settings/preferences_controller.h"
#include "client/settings/session_start.h"
#include "client/settings/settings_controller.h"
#include "client/tunnel/vless_controller.h"

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QHBoxLayout>
#include <QHostAddress>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QRegularExpression>
#include <QScrollArea>
#include <QTimer>
#include <QVBoxLayout>

#include <tuple>
#include <utility>

namespace orvel {

namespace {

// A marker, not an address: it stands for the row where the user types a server. chooseDns
// compares against it and opens the dialog, so it is not itself stored as a server.
const QString kCustom = QStringLiteral("custom");

// The drawings below share one coordinate system: their shapes stay between 3 and 21 on both axes,
// around a centre near 12. A new icon should keep to that range to match the others in size.
QIcon icon(std::function<void(QPainter &)> draw) {
    return orvelLineIcon(std::move(draw));
}

QIcon routeIcon() {
    return icon([](QPainter &p) {
        p.drawEllipse(QPointF(6, 18), 2.2, 2.2);
        p.drawEllipse(QPointF(18, 6), 2.2, 2.2);
        QPainterPath path;
        // The line starts and ends on the rims of the circles rather than at their centres: 6 +
        // 2.2 = 8.2 on the left and 18 - 2.2 = 15.8 on the right.
        path.moveTo(8.2, 18);
        path.lineTo(14, 18);
        path.cubicTo(18, 18, 18, 12, 14, 12);
        path.lineTo(10, 12);
        path.cubicTo(6, 12, 6, 6, 10, 6);
        path.lineTo(15.8, 6);
        p.drawPath(path);
    });
}

QIcon chevronIcon() {
    return icon([](QPainter &p) {
        p.drawPolyline(QPolygonF({QPointF(9, 6), QPointF(15, 12), QPointF(9, 18)}));
    });
}

QIcon shieldIcon() {
    return icon([](QPainter &p) {
        QPainterPath path;
        path.moveTo(12, 3);
        path.lineTo(19, 6);
        path.lineTo(19, 11);
        path.cubicTo(19, 16, 15.5, 19.5, 12, 21);
        path.cubicTo(8.5, 19.5, 5, 16, 5, 11);
        path.lineTo(5, 6);
        // Closing the path draws the last edge, from (5, 6) back up to the tip at (12, 3).
        path.closeSubpath();
        p.drawPath(path);
    });
}

QIcon globeIcon() {
    return icon([](QPainter &p) {
        p.drawEllipse(QPointF(12, 12), 9, 9);
        p.drawEllipse(QPointF(12, 12), 4, 9);
        p.drawLine(QPointF(3, 12), QPointF(21, 12));
    });
}

QIcon dnsIcon() {
    return icon([](QPainter &p) {
        // Each box is 7 high, so the first ends at 11 and leaves a gap of 2 before the second at
        // 13. The dots sit at half height: 4 + 3.5 = 7.5 and 13 + 3.5 = 16.5.
        p.drawRoundedRect(QRectF(3.5, 4, 17, 7), 1.5, 1.5);
        p.drawRoundedRect(QRectF(3.5, 13, 17, 7), 1.5, 1.5);
        p.drawPoint(QPointF(7, 7.5));
        p.drawPoint(QPointF(7, 16.5));
    });
}

QIcon powerIcon() {
    return icon([](QPainter &p) {
        // Qt counts arc angles in sixteenths of a degree, counter-clockwise from three o'clock.
        // Starting at 120 degrees and sweeping 300 ends at 60, which leaves a 60 degree gap
        // centred on the top, where the vertical stroke passes.
        p.drawArc(QRectF(4.5, 5, 15, 15), 120 * 16, 300 * 16);
        p.drawLine(QPointF(12, 3), QPointF(12, 11));
    });
}

QIcon signOutIcon() {
    return icon([](QPainter &p) {
        p.drawPolyline(QPolygonF({QPointF(10, 4), QPointF(5, 4), QPointF(5, 20), QPointF(10, 20)}));
        p.drawLine(QPointF(9.5, 12), QPointF(20, 12));
        p.drawPolyline(QPolygonF({QPointF(16, 8), QPointF(20, 12), QPointF(16, 16)}));
    });
}

QIcon diagnosticsIcon() {
    return icon([](QPainter &p) {
        p.drawPolyline(QPolygonF({QPointF(3, 12), QPointF(7.5, 12), QPointF(10, 6), QPointF(14, 18),
                                  QPointF(16.5, 12), QPointF(21, 12)}));
    });
}

// Turns the completion of a pushed dialog into a task that startDetached accepts. The dialog's
// result is dropped, so this suits dialogs that are merely shown.
QCoro::Task<> waitDialogClosed(Completion<QVariant> closed) {
    co_await closed;
}

// A tappable row of the page that leads elsewhere: an icon, a label and a chevron.
OrvelTapSurface *entryRow(const QIcon &rowIcon, const QString &id, QLabel *&label,
                          QWidget *parent) {
    auto *row = new QWidget;
    auto *rowLayout = new QHBoxLayout(row);
    rowLayout->setContentsMargins(0, 0, 0, 0);
    rowLayout->setSpacing(10);
    rowLayout->addWidget(
        new detail::OrvelIconView(rowIcon, 20, orvelColor(OrvelPalette::lightAccent), row));
    // Handed back through the reference parameter so that the page can set its text later; it
    // stays blank until _retranslate runs.
    label = new QLabel(row);
    label->setFont(orvelFont(15, QFont::DemiBold));
    rowLayout->addWidget(label, 1);
    rowLayout->addWidget(
        new detail::OrvelIconView(chevronIcon(), 18, orvelColor(OrvelPalette::mutedText), row));
    auto *entry = new OrvelTapSurface(row, parent);
    orvelSetControl(entry, id);
    entry->setBackgroundColor(orvelColor(OrvelPalette::surface));
    entry->setIdleBorderColor(orvelColor(OrvelPalette::outline));
    entry->setPadding(QMargins(18, 16, 14, 16));
    return entry;
}

QIcon bellIcon() {
    return icon([](QPainter &p) {
        QPainterPath path;
        path.moveTo(6, 17);
        path.lineTo(6, 11);
        path.cubicTo(6, 7, 8.5, 4.5, 12, 4.5);
        path.cubicTo(15.5, 4.5, 18, 7, 18, 11);
        path.lineTo(18, 17);
        // The closing edge runs along y = 17 from 18 back to 6; the separate line below covers it
        // and extends 1.5 further on both sides as the rim.
        path.closeSubpath();
        p.drawPath(path);
        p.drawLine(QPointF(4.5, 17), QPointF(19.5, 17));
        p.drawLine(QPointF(10.5, 20), QPointF(13.5, 20));
    });
}

QLabel *hintLabel(QWidget *parent) {
    auto *label = new QLabel(parent);
    label->setWordWrap(true);
    label->setFont(orvelFont(13));
    label->setStyleSheet(QStringLiteral("color: #A8A2AF;"));
    return label;
}

// Takes the focus from whichever widget of the application holds it. The two drop-down handlers
// call this on a choice, and _customDns later relies on nothing having focus to decide whether to
// give it back.
void dropFocus() {
    if (QWidget *focused = QApplication::focusWidget()) {
        focused->clearFocus();
    }
}

// Accepts 0 to 255 written without leading zeros: "0" and "255" pass, "01" and an empty part fail
// the pattern, and "256" matches the pattern but fails the range test. At most three digits get
// through, so toInt cannot overflow.
bool isDecimalOctet(const QString &part) {
    static const QRegularExpression digits(QStringLiteral("^(0|[1-9][0-9]{0,2})$"));
    return digits.match(part).hasMatch() && part.toInt() <= 255;
}

} // namespace

// Returns the text unchanged if it is a plain IPv4 or IPv6 address, otherwise nullopt. It does not
// trim, so the caller must remove surrounding spaces first. The accepted spelling is not
// normalised: an IPv6 address keeps its letter case and its zeros.
std::optional<QString> checkDnsAddress(const QString &trimmed) {
    if (trimmed.isEmpty()) {
        return std::nullopt;
    }
    // A colon cannot occur in dotted IPv4, so its absence selects the strict four-part check.
    // "1.1.1" is refused for having three parts, and "1..1.1" has four but fails on the empty one,
    // because split keeps empty parts.
    if (!trimmed.contains(QLatin1Char(':'))) {
        const QStringList parts = trimmed.split(QLatin1Char('.'));
        if (parts.size() != 4) {
            return std::nullopt;
        }
        for (const QString &part : parts) {
            if (!isDecimalOctet(part)) {
                return std::nullopt;
            }
        }
        return trimmed;
    }
    // Only the address itself: no brackets, zone or port.
    static const QRegularExpression ipv6Chars(QStringLiteral("^[0-9A-Fa-f:.]+$"));
    // Runs before the parser because QHostAddress itself takes a zone suffix, as in fe80::1%eth0;
    // the percent sign is outside this set. The dot is allowed for mixed forms such as
    // ::ffff:1.2.3.4.
    if (!ipv6Chars.match(trimmed).hasMatch()) {
        return std::nullopt;
    }
    QHostAddress address;
    // The character test says nothing about structure: "1:2" gets past it and is turned away here,
    // since it is not a complete IPv6 address.
    if (!address.setAddress(trimmed) || address.protocol() != QAbstractSocket::IPv6Protocol) {
        return std::nullopt;
    }
    return trimmed;
}

// ---- Page ---------------------------------------------------------------------------------------

OrvelSettingsPage::Operations OrvelSettingsPage::forControllers(AuthController *auth,
                                                                SettingsController *settings,
                                                                PreferencesController *preferences,
                                                                VlessController *vless,
                                                                std::function<void()> openRouting) {
    // The functions built below may be called after a controller is destroyed. A QPointer turns
    // null at that moment, so they test it on each call and fall back to a neutral result.
    const QPointer<AuthController> authGuard = auth;
    const QPointer<PreferencesController> prefsGuard = preferences;
    const QPointer<VlessController> vlessGuard = vless;
    // The tray, quit, diagnostics and connect option fields are not assigned here and keep their
    // defaults. The page tests the optional functions before calling them, so an empty one
    // disables its action or selects a fallback.
    Operations ops;
    ops.account = AccountOperations::forController(auth);
    ops.settings = settings;
    // A missing controller reads the same as no chosen language, and _syncLanguage then shows the
    // system language row.
    ops.language.localeCode = [prefsGuard]() -> std::optional<QString> {
        return prefsGuard ? prefsGuard->state().localeCode : std::nullopt;
    };
    ops.language.setLocale = [prefsGuard](std::optional<QString> code) {
        if (prefsGuard) {
            startDetached(prefsGuard->setLocale(std::move(code)), "setLocale");
        }
    };
    // A plain function that returns a task, not a coroutine itself, so the captured guard is not
    // needed once the call has returned. With no controller it hands back an empty coroutine,
    // which lets the sign-out go on to its next step.
    ops.disconnect = [vlessGuard]() -> QCoro::Task<> {
        if (!vlessGuard) {
            return []() -> QCoro::Task<> { co_return; }();
        }
        return vlessGuard->disconnect();
    };
    ops.logout = [authGuard]() -> QCoro::Task<bool> {
        if (!authGuard) {
            // With nobody to ask, the logout counts as confirmed, so _signOut shows no message
            // about a pending removal.
            return []() -> QCoro::Task<bool> { co_return true; }();
        }
        return authGuard->logout();
    };
    ops.openRouting = std::move(openRouting);
    return ops;
}

// Most widgets start with empty text, and controls start without stored values. The operations and
// strings are initialised before the body because the account panel and the devices button take
// them on creation. Signals are connected with the page as context, so Qt drops those connections
// when the page is destroyed.
OrvelSettingsPage::OrvelSettingsPage(Operations operations, QString languageCode, QWidget *parent)
    : QWidget(parent), m_operations(std::move(operations)),
      m_strings(DesktopStrings::forLanguage(languageCode)) {
    setObjectName(QStringLiteral("settings-page"));
    auto *outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    m_scroll = orvelScrollArea(this);
    QScrollArea *scroll = m_scroll;
    outer->addWidget(scroll);
    auto *column = new QWidget;
    column->setAttribute(Qt::WA_TranslucentBackground);
    auto *layout = new QVBoxLayout(column);
    layout->setContentsMargins(20, 20, 20, 24);
    layout->setSpacing(14);
    scroll->setWidget(column);

    m_heading = new OrvelHeading(QString(), column);
    layout->addWidget(m_heading);

    m_accessPanel = new OrvelAccessPanel(m_operations.account, m_strings.languageCode(), column);
    layout->addWidget(m_accessPanel);

    m_routing = entryRow(routeIcon(), QStringLiteral("open-routing"), m_routingLabel, column);
    m_routing->setOnTap([this] {
        if (m_operations.openRouting) {
            m_operations.openRouting();
        }
    });
    layout->addWidget(m_routing);

    m_devicesButton =
        new OrvelDevicesButton(m_operations.account, m_strings.languageCode(), column);
    layout->addWidget(m_devicesButton);

    auto *reservePanel = new OrvelPanel(column);
    reservePanel->contentLayout()->setSpacing(8);
    auto *reserveTitle = new OrvelLabel(shieldIcon(), QString(), reservePanel);
    m_reserveTitle = reserveTitle->textLabel();
    reservePanel->contentLayout()->addWidget(reserveTitle);
    m_reserveHint = hintLabel(reservePanel);
    reservePanel->contentLayout()->addWidget(m_reserveHint);
    for (const ReserveRoute route : allReserveRoutes) {
        auto *box = new QCheckBox(reserveRouteLabel(route), reservePanel);
        orvelSetControl(box, QStringLiteral("reserve-route-") + toName(route));
        // toggled also fires when code changes the box, which is why _syncSettings blocks signals
        // around setChecked. Without that, showing the stored state would write it back.
        connect(box, &QCheckBox::toggled, this, [this, route](bool on) {
            if (m_operations.settings) {
                startDetached(_storeOrWarn(this, m_operations.settings->setReserveRoute(route, on),
                                           m_strings),
                              "setReserveRoute");
            }
        });
        m_reserveBoxes[route] = box;
        reservePanel->contentLayout()->addWidget(box);
    }
    layout->addWidget(reservePanel);

    auto *languagePanel = new OrvelPanel(column);
    languagePanel->contentLayout()->setSpacing(10);
    auto *languageTitle = new OrvelLabel(globeIcon(), QString(), languagePanel);
    m_languageLabel = languageTitle->textLabel();
    languagePanel->contentLayout()->addWidget(languageTitle);
    auto *languageFrame = new OrvelDropdownFeedback(
        [](const OrvelInputDecoration &) -> QWidget * { return new OrvelComboBox; }, languagePanel);
    // The cast depends on the factory above returning a QComboBox subclass. Replacing it with
    // another kind of widget would give null here and break the lines that follow.
    m_languageBox = qobject_cast<QComboBox *>(languageFrame->field());
    orvelSetControl(m_languageBox, QStringLiteral("language-dropdown"));
    // activated is emitted for a choice made by the user and not for setCurrentIndex, so the sync
    // methods do not re-enter chooseLanguage.
    connect(m_languageBox, &QComboBox::activated, this, &OrvelSettingsPage::chooseLanguage);
    languagePanel->contentLayout()->addWidget(languageFrame);
    layout->addWidget(languagePanel);

    auto *dnsPanel = new OrvelPanel(column);
    dnsPanel->contentLayout()->setSpacing(10);
    auto *dnsTitle = new OrvelLabel(dnsIcon(), QString(), dnsPanel);
    m_dnsLabel = dnsTitle->textLabel();
    dnsPanel->contentLayout()->addWidget(dnsTitle);
    m_dnsFrame = new OrvelDropdownFeedback(
        [](const OrvelInputDecoration &) -> QWidget * { return new OrvelComboBox; }, dnsPanel);
    m_dnsBox = qobject_cast<QComboBox *>(m_dnsFrame->field());
    orvelSetControl(m_dnsBox, QStringLiteral("dns-dropdown"));
    // activated also fires when the row already selected is picked again. That lets the user
    // reopen the custom row to edit an address that is already in use.
    connect(m_dnsBox, &QComboBox::activated, this, &OrvelSettingsPage::chooseDns);
    dnsPanel->contentLayout()->addWidget(m_dnsFrame);
    layout->addWidget(dnsPanel);

    _buildConnectOptions(column, layout);

    // Desktop notifications from the tray.
    auto *notificationsPanel = new OrvelPanel(column);
    notificationsPanel->contentLayout()->setSpacing(8);
    auto *notificationsRow = new QHBoxLayout;
    notificationsRow->setContentsMargins(0, 0, 0, 0);
    auto *notificationsTitle = new OrvelLabel(bellIcon(), QString(), notificationsPanel);
    m_notificationsLabel = notificationsTitle->textLabel();
    notificationsRow->addWidget(notificationsTitle, 1);
    m_notificationsSwitch = new OrvelSwitch(notificationsPanel);
    orvelSetControl(m_notificationsSwitch, QStringLiteral("notifications-switch"));
    connect(m_notificationsSwitch, &QAbstractButton::toggled, this, [this](bool on) {
        if (m_operations.settings) {
            startDetached(
                _storeOrWarn(this, m_operations.settings->setNotificationsEnabled(on), m_strings),
                "setNotificationsEnabled");
        }
    });
    notificationsRow->addWidget(m_notificationsSwitch);
    notificationsPanel->contentLayout()->addLayout(notificationsRow);
    m_notificationsHint = hintLabel(notificationsPanel);
    notificationsPanel->contentLayout()->addWidget(m_notificationsHint);
    layout->addWidget(notificationsPanel);

    // Diagnostics: versions, recent failures and a report without secrets.
    m_diagnostics =
        entryRow(diagnosticsIcon(), QStringLiteral("open-diagnostics"), m_diagnosticsLabel, column);
    m_diagnostics->setOnTap([this] { openDiagnostics(); });
    layout->addWidget(m_diagnostics);

    m_logout = new OrvelButton(OrvelButtonKind::outlined, signOutIcon(), QString(), column);
    orvelSetControl(m_logout, QStringLiteral("logout"));
    connect(m_logout, &QAbstractButton::clicked, this, &OrvelSettingsPage::signOut);
    layout->addWidget(m_logout);

    // No callback counts as a tray being present. The answer is read once, here: with a tray the
    // page shows the hint and hides the quit button, without one it does the reverse.
    const bool tray = !m_operations.trayAvailable || m_operations.trayAvailable();
    m_quit = new OrvelButton(OrvelButtonKind::outlined, QString(), column);
    orvelSetControl(m_quit, QStringLiteral("quit-application"));
    connect(m_quit, &QAbstractButton::clicked, this, [this] {
        if (m_operations.quit) {
            m_operations.quit();
        }
    });
    m_quit->setVisible(!tray);
    layout->addWidget(m_quit);
    m_trayHint = hintLabel(column);
    m_trayHint->setObjectName(QStringLiteral("tray-hint"));
    m_trayHint->setVisible(tray);
    layout->addWidget(m_trayHint);
    layout->addStretch(1);

    if (m_operations.settings) {
        connect(m_operations.settings, &SettingsController::stateChanged, this,
                [this] { _syncSettings(); });
    }
    // Has to come last, since it writes to the labels and controls created above. It also loads
    // the stored values, so the page is complete when the constructor returns.
    _retranslate();
}

// The operations give the account and the language as functions without change signals, so the
// controllers are connected here. Either argument may be null and is then skipped. Each call adds
// new connections, so a second call with the same objects would run every refresh twice.
void OrvelSettingsPage::follow(AuthController *auth, PreferencesController *preferences) {
    if (auth) {
        connect(auth, &AuthController::stateChanged, this, [this] { refreshAccount(); });
    }
    if (preferences) {
        connect(preferences, &PreferencesController::stateChanged, this,
                [this] { _syncLanguage(); });
    }
}

// The nested widgets get the code that the string table reports rather than the argument, so they
// agree with the page on the language in use. Coroutines already running keep their own copy of
// the strings and finish in the earlier language.
void OrvelSettingsPage::setLanguage(const QString &languageCode) {
    m_strings = DesktopStrings::forLanguage(languageCode);
    m_accessPanel->setLanguage(m_strings.languageCode());
    m_devicesButton->setLanguage(m_strings.languageCode());
    _retranslate();
}

void OrvelSettingsPage::refreshAccount() {
    m_accessPanel->refresh();
    m_devicesButton->refresh();
}

// Returns null for a route without a box. The lookup uses find because operator[] would add an
// empty entry and cannot be used in a const method.
QCheckBox *OrvelSettingsPage::reserveRouteBox(ReserveRoute route) const {
    const auto it = m_reserveBoxes.find(route);
    return it == m_reserveBoxes.end() ? nullptr : it->second;
}

// The order must match the rows that _retranslate adds to the drop-down. chooseDns turns a row
// into a value through this list and _syncSettings turns a value into a row, so a new server has
// to be added in both places, and the limit of 4 in _syncSettings moved along. The empty first
// entry means automatic.
QStringList OrvelSettingsPage::dnsValues() {
    return {QString(), QStringLiteral("1.1.1.1"), QStringLiteral("8.8.8.8"),
            QStringLiteral("9.9.9.9"), kCustom};
}

// Runs at construction and on each language change. It rewrites the texts, refills both drop-downs
// and then restores their selection from the state, since clearing a combo box loses it.
void OrvelSettingsPage::_retranslate() {
    m_heading->setText(m_strings.text(QStringLiteral("settingsTab")));
    m_routingLabel->setText(m_strings.text(QStringLiteral("splitTab")));
    m_reserveTitle->setText(m_strings.text(QStringLiteral("reserveRoutes")));
    m_reserveHint->setText(m_strings.text(QStringLiteral("reserveRoutesHint")));
    m_languageLabel->setText(m_strings.text(QStringLiteral("language")));
    m_dnsLabel->setText(m_strings.text(QStringLiteral("dns")));
    m_logout->setText(m_strings.text(QStringLiteral("logout")));
    m_logout->setAccessibleName(m_logout->text());
    m_quit->setText(m_strings.text(QStringLiteral("quit")));
    m_quit->setAccessibleName(m_quit->text());
    m_trayHint->setText(m_strings.text(QStringLiteral("trayHint")));
    m_notificationsLabel->setText(m_strings.text(QStringLiteral("notifications")));
    m_notificationsHint->setText(m_strings.text(QStringLiteral("notificationsHint")));
    m_notificationsSwitch->setAccessibleName(m_notificationsLabel->text());
    m_notificationsSwitch->setAccessibleDescription(m_notificationsHint->text());
    m_connectTitle->setText(m_strings.text(QStringLiteral("connectOptions")));
    // Ties each label to its switch and its text key, so the name read out by assistive tools is
    // the text shown beside the switch. The page members are already set by _buildConnectOptions
    // at this point.
    for (const auto &[label, control, key] :
         {std::tuple{m_connectOnLaunchLabel, m_connectOnLaunch, "connectOnLaunch"},
          std::tuple{m_connectOnBootLabel, m_connectOnBoot, "connectOnBoot"},
          std::tuple{m_reconnectLabel, m_reconnectOnNetworkChange, "reconnectOnNetworkChange"}}) {
        label->setText(m_strings.text(QString::fromLatin1(key)));
        control->setAccessibleName(label->text());
    }
    m_routing->setAccessibleName(m_routingLabel->text());
    m_diagnosticsLabel->setText(m_strings.text(QStringLiteral("diagnostics")));
    m_diagnostics->setAccessibleName(m_diagnosticsLabel->text());
    m_languageBox->setAccessibleName(m_languageLabel->text());
    m_dnsBox->setAccessibleName(m_dnsLabel->text());
    for (const auto &[route, box] : m_reserveBoxes) {
        box->setAccessibleName(box->text());
        box->setAccessibleDescription(m_reserveHint->text());
    }

    {
        // Clearing and refilling moves the current index through temporary values. The blocker
        // keeps those changes from being announced before the real row is chosen.
        const QSignalBlocker block(m_dnsBox);
        m_dnsBox->clear();
        m_dnsBox->addItem(m_strings.text(QStringLiteral("automatic")), QString());
        m_dnsBox->addItem(QStringLiteral("Cloudflare · 1.1.1.1"), QStringLiteral("1.1.1.1"));
        m_dnsBox->addItem(QStringLiteral("Google · 8.8.8.8"), QStringLiteral("8.8.8.8"));
        m_dnsBox->addItem(QStringLiteral("Quad9 · 9.9.9.9"), QStringLiteral("9.9.9.9"));
        m_dnsBox->addItem(m_strings.text(QStringLiteral("customDns")), kCustom);
    }
    {
        const QSignalBlocker block(m_languageBox);
        m_languageBox->clear();
        // The empty code marks following the system. _syncLanguage looks up an empty string when
        // no language is set, and chooseLanguage turns it back into nullopt.
        m_languageBox->addItem(m_strings.text(QStringLiteral("systemLanguage")), QString());
        m_languageBox->addItem(QStringLiteral("Русский"), QStringLiteral("ru"));
        m_languageBox->addItem(QStringLiteral("English"), QStringLiteral("en"));
    }
    // Must follow the refill above: the rows have to exist before one can be selected.
    _syncSettings();
    _syncLanguage();
}

// Reduces the stored list to the one address the drop-down can show: the first server, or an empty
// string when there is none or no settings controller.
QString OrvelSettingsPage::_currentDns() const {
    if (!m_operations.settings) {
        return QString();
    }
    const QStringList servers = m_operations.settings->state().protocol.dnsServers();
    return servers.isEmpty() ? QString() : servers.first();
}

// Copies the stored state into the controls. Every write is under a blocker, because the toggled
// handlers cannot tell code from a user and would save the value again. It is also called after a
// cancelled dialog or a finished save, to put a control back to what is stored.
void OrvelSettingsPage::_syncSettings() {
    if (!m_operations.settings) {
        return;
    }
    const SettingsState &state = m_operations.settings->state();
    for (const auto &[route, box] : m_reserveBoxes) {
        const QSignalBlocker block(box);
        box->setChecked(state.reserveRoutes.contains(route));
    }
    {
        const QSignalBlocker block(m_notificationsSwitch);
        m_notificationsSwitch->setChecked(state.notificationsEnabled);
    }
    for (const auto &[control, on] :
         {std::pair{m_connectOnLaunch, state.autoConnect.connectOnLaunch},
          std::pair{m_connectOnBoot, state.autoConnect.connectOnBoot},
          std::pair{m_reconnectOnNetworkChange, state.autoConnect.reconnectOnNetworkChange}}) {
        const QSignalBlocker block(control);
        control->setChecked(on);
    }
    // While the address dialog is open the drop-down stands on the custom row though the store
    // still holds the old server. A state change arriving then must not move it back.
    if (!m_dnsDialogOpen) {
        const int index = int(dnsValues().indexOf(_currentDns()));
        const QSignalBlocker block(m_dnsBox);
        m_dnsBox->setCurrentIndex(index >= 0 && index < 4 ? index : 4);
    }
}

void OrvelSettingsPage::_syncLanguage() {
    const std::optional<QString> code =
        m_operations.language.localeCode ? m_operations.language.localeCode() : std::nullopt;
    // A code without a row, for example "de", is not found and gives -1, which falls back to row
    // 0, the system language.
    const int index = m_languageBox->findData(code.value_or(QString()));
    const QSignalBlocker block(m_languageBox);
    m_languageBox->setCurrentIndex(index >= 0 ? index : 0);
}

// Sets the row itself, so it works when called directly with an index as well as from the signal.
// An index outside the list is ignored.
void OrvelSettingsPage::chooseLanguage(int index) {
    if (index < 0 || index >= m_languageBox->count()) {
        return;
    }
    dropFocus();
    {
        const QSignalBlocker block(m_languageBox);
        m_languageBox->setCurrentIndex(index);
    }
    const QString code = m_languageBox->itemData(index).toString();
    if (m_operations.language.setLocale) {
        m_operations.language.setLocale(code.isEmpty() ? std::nullopt
                                                       : std::optional<QString>(code));
    }
    // Shows what the preferences hold after the request. If the change has not taken effect yet,
    // the box goes back for now, and the stateChanged link made in follow moves it once the new
    // language is in place.
    _syncLanguage();
}

// Fixed rows are stored at once, while the custom row first asks for an address. An index outside
// dnsValues does nothing.
void OrvelSettingsPage::chooseDns(int index) {
    const QStringList values = dnsValues();
    if (index < 0 || index >= values.size()) {
        return;
    }
    dropFocus();
    {
        const QSignalBlocker block(m_dnsBox);
        m_dnsBox->setCurrentIndex(index);
    }
    const QString value = values.at(index);
    if (value == kCustom) {
        // Set before the coroutine is created, because a QCoro task starts running at once. With
        // no navigator, _customDns clears the flag before the call even returns, and setting it
        // afterwards would leave the drop-down out of every later sync.
        m_dnsDialogOpen = true;
        startDetached(_customDns(this, _currentDns(), m_strings), "customDns");
        return;
    }
    // The automatic row becomes an empty list, which _currentDns reads back as an empty string and
    // row 0. A fixed row becomes a list of one address.
    startDetached(
        _storeDns(m_operations.settings, value.isEmpty() ? QStringList() : QStringList{value}),
        "setCustomDns");
}

// Takes its arguments by value so that they live in the coroutine while the save is pending. The
// controller is tested once before the wait and not used after it.
QCoro::Task<> OrvelSettingsPage::_storeDns(QPointer<SettingsController> settings,
                                           QStringList servers) {
    if (!settings) {
        co_return;
    }
    // A failed save keeps the new state; nothing is shown for it.
    try {
        co_await settings->setCustomDns(std::move(servers));
    } catch (...) {
    }
}

// Asks for an address and stores it. The page can go away during either wait, the dialog or the
// save, so self is tested again after both before a member is touched.
QCoro::Task<> OrvelSettingsPage::_customDns(QPointer<OrvelSettingsPage> self, QString current,
                                            DesktopStrings strings) {
    OrvelNavigator *navigator = OrvelNavigator::of(self);
    std::optional<QString> address;
    if (navigator) {
        ValueDialog::Texts texts{
            strings.text(QStringLiteral("customDns")), strings.text(QStringLiteral("dnsHint")),
            strings.text(QStringLiteral("invalidDns")), strings.text(QStringLiteral("cancel")),
            strings.text(QStringLiteral("save"))};
        auto *dialog = new ValueDialog(std::move(texts), current, &checkDnsAddress);
        const QVariant result = co_await navigator->push(dialog, OrvelRouteKind::dialog);
        // An invalid result means the dialog was closed without saving. A missing navigator leaves
        // the address empty too, so both cases end in the same reset below.
        if (result.isValid()) {
            address = result.toString();
        }
    }
    if (!self) {
        co_return;
    }
    // Cleared before any call to _syncSettings, which would otherwise skip the DNS drop-down and
    // leave it on the custom row.
    self->m_dnsDialogOpen = false;
    // The choice took the focus from the drop-down before the dialog opened: it goes back.
    if (!QApplication::focusWidget() && self->m_dnsBox->isVisible()) {
        self->m_dnsBox->setFocus(Qt::OtherFocusReason);
    }
    if (!address) {
        self->_syncSettings();
        co_return;
    }
    QStringList servers{*address};
    co_await _storeDns(self->m_operations.settings, std::move(servers));
    if (self) {
        self->_syncSettings();
    }
}

// Waits for a save that the caller has already begun and reports a failure in the message bar. The
// exception ends here, so the detached task does not pass it on.
QCoro::Task<> OrvelSettingsPage::_storeOrWarn(QPointer<OrvelSettingsPage> self,
                                              QCoro::Task<> saving, DesktopStrings strings) {
    bool failed = false;
    try {
        co_await std::move(saving);
    } catch (...) {
        failed = true;
    }
    // The navigator is found through the page, so a failure that arrives after the page is gone
    // stays silent. _signOut holds the navigator itself for that reason.
    if (failed && self) {
        if (OrvelNavigator *navigator = OrvelNavigator::of(self)) {
            navigator->showSnackBar(strings.text(QStringLiteral("storageError")),
                                    OrvelSnackBarKind::error);
        }
    }
}

// Without a navigator above the page there is nowhere to show the dialog, and the tap does
// nothing.
void OrvelSettingsPage::openDiagnostics() {
    if (OrvelNavigator *navigator = OrvelNavigator::of(this)) {
        auto *dialog = new DiagnosticsDialog(m_operations.diagnostics, m_strings.languageCode());
        startDetached(waitDialogClosed(navigator->push(dialog, OrvelRouteKind::dialog)),
                      "diagnosticsDialog");
    }
}

// ---- Connect options ---------------------------------------------------------------------------

void OrvelSettingsPage::_buildConnectOptions(QWidget *column, QLayout *layout) {
    // The constructor must run this before _retranslate, which reads the title, labels and
    // switches assigned here without testing them for null.
    auto *panel = new OrvelPanel(column);
    panel->setObjectName(QStringLiteral("connect-options"));
    panel->contentLayout()->setSpacing(10);
    auto *title = new OrvelLabel(powerIcon(), QString(), panel);
    m_connectTitle = title->textLabel();
    panel->contentLayout()->addWidget(title);
    // Builds one line, stores its label in the given member and returns its switch. The captures
    // by reference are fine because the lambda is used only while this function runs.
    const auto row = [&](const QString &id, ConnectOption option, QLabel *&label) {
        auto *line = new QHBoxLayout;
        line->setContentsMargins(0, 0, 0, 0);
        line->setSpacing(10);
        label = new QLabel(panel);
        label->setWordWrap(true);
        label->setFont(orvelFont(14));
        line->addWidget(label, 1);
        auto *control = new OrvelSwitch(panel);
        orvelSetControl(control, id);
        label->setBuddy(control);
        // This inner lambda outlives the function, so the option is captured by value.
        connect(control, &QAbstractButton::toggled, this,
                [this, option](bool on) { _chooseConnectOption(option, on); });
        line->addWidget(control, 0, Qt::AlignVCenter);
        panel->contentLayout()->addLayout(line);
        return control;
    };
    m_connectOnLaunch =
        row(QStringLiteral("connect-on-launch"), ConnectOption::launch, m_connectOnLaunchLabel);
    m_connectOnBoot =
        row(QStringLiteral("connect-on-boot"), ConnectOption::boot, m_connectOnBootLabel);
    m_reconnectOnNetworkChange = row(QStringLiteral("reconnect-on-network-change"),
                                     ConnectOption::networkChange, m_reconnectLabel);
    layout->addWidget(panel);
}

// Prefers a setter supplied through the operations. Only if that one is empty does it change the
// rules in the settings controller directly, so the choice is made separately for each option.
void OrvelSettingsPage::_chooseConnectOption(ConnectOption option, bool on) {
    SettingsController *settings = m_operations.settings;
    const Operations::ConnectOptions &ops = m_operations.connectOptions;
    const std::function<QCoro::Task<>(bool)> &set =
        option == ConnectOption::launch ? ops.setConnectOnLaunch
        : option == ConnectOption::boot ? ops.setConnectOnBoot
                                        : ops.setReconnectOnNetworkChange;
    if (set) {
        startDetached(_storeConnectOption(this, set(on), m_strings), "connect option");
        return;
    }
    if (!settings) {
        return;
    }
    // Starts from the rules as they stand now and names one field to replace, so the other two
    // switches keep their stored values.
    const AutoConnectRules rules = settings->state().autoConnect;
    AutoConnectRules next =
        option == ConnectOption::launch ? rules.copyWith({.connectOnLaunch = on})
        : option == ConnectOption::boot ? rules.copyWith({.connectOnBoot = on})
                                        : rules.copyWith({.reconnectOnNetworkChange = on});
    startDetached(_storeConnectOption(this, settings->updateAutoConnect(next), m_strings),
                  "connect option");
}

// Differs from _storeOrWarn in two ways: it tells a failed session start from a failed save, and
// it resets the switches once the save is over, whether or not it worked.
QCoro::Task<> OrvelSettingsPage::_storeConnectOption(QPointer<OrvelSettingsPage> self,
                                                     QCoro::Task<> saving, DesktopStrings strings) {
    std::optional<QString> failure;
    try {
        co_await std::move(saving);
    } catch (const FormatError &error) {
        // The settings store fails with a text of its own: that is a storage error.
        failure = error.message() == kSessionStartFailed ? error.message()
                                                         : QStringLiteral("storageError");
    } catch (...) {
        failure = QStringLiteral("storageError");
    }
    if (!self) {
        co_return;
    }
    // What is stored, whatever happened: a refused change leaves the switch where it was.
    self->_syncSettings();
    // Comes after the sync, so the switch already shows the stored value when the message appears.
    if (failure) {
        if (OrvelNavigator *navigator = OrvelNavigator::of(self)) {
            navigator->showSnackBar(strings.text(*failure), OrvelSnackBarKind::error);
        }
    }
}

// Passes copies of the operations and strings, so the coroutine does not depend on the page for
// them after the user has confirmed.
void OrvelSettingsPage::signOut() {
    startDetached(_signOut(this, m_operations, m_strings), "signOut");
}

// The steps run in a fixed order: confirm, disconnect, log out, report. After the question is
// answered, self is no longer used.
QCoro::Task<> OrvelSettingsPage::_signOut(QPointer<OrvelSettingsPage> self, Operations operations,
                                          DesktopStrings strings) {
    // The message bar belongs to the window, which outlives the page once the root swaps it.
    QPointer<OrvelNavigator> navigator = OrvelNavigator::of(self);
    const bool yes = co_await orvelConfirm(self.data(), strings.text(QStringLiteral("logoutTitle")),
                                           strings.text(QStringLiteral("logoutBody")),
                                           strings.text(QStringLiteral("cancel")),
                                           strings.text(QStringLiteral("logout")));
    // A confirmed sign-out happens even if the page went meanwhile: the user said yes.
    if (!yes) {
        co_return;
    }
    std::optional<QString> message;
    try {
        // Disconnecting comes first. If it throws, the logout is not attempted and the user sees
        // the storage message.
        if (operations.disconnect) {
            co_await operations.disconnect();
        }
        // A missing logout function counts as success. A result of false is not an error: it
        // selects the message about a device removal still pending.
        const bool confirmed = operations.logout ? co_await operations.logout() : true;
        if (!confirmed) {
            message = QStringLiteral("deviceRemovalPending");
        }
    } catch (...) {
        message = QStringLiteral("storageError");
    }
    // The window may have closed during the waits, so the guarded navigator is tested here. A
    // sign-out that went through without remark shows nothing.
    if (message && navigator) {
        // A removal still to be confirmed by the service is news, not a failure.
        navigator->showSnackBar(strings.text(*message), *message == u"storageError"
                                                            ? OrvelSnackBarKind::error
                                                            : OrvelSnackBarKind::plain);
    }
}

} // namespace orvel
