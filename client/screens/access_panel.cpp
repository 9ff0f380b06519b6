/*
 * Builds the account widgets of a settings page: a panel with e-mail and days left, a button with
 * the device count, and the dialogs behind them. The widgets reach the account through the
 * AccountOperations they are given, so they hold no controller themselves. Session data is read
 * synchronously in refresh(), while the device list and removals run as detached coroutines that
 * may outlive the dialog that started them. Those coroutines therefore work on copies and a
 * QPointer, and test the pointer after a suspension before they touch the dialog. Within
 * DevicesDialog, the phase, the busy flag and the list are the state, and _show() turns them into
 * widgets.
 */
#include "client/screens/access_panel.h"

#include "client/account/access_repository.h"
#include "client/account/auth_controller.h"
#include "client/core/async.h"
#include "client/screens/login_screen.h"
#include "client/screens/navigator.h"
#include "client/screens/theme.h"
#include "orvel/build_config.h"

#include <QDesktopServices>
#include <QHBoxLayout>
#include <QLabel>
#include <QLocale>
#include <QPainter>
#include <QPainterPath>
#include <QProgressBar>
#include <QScrollArea>
#include <QStackedWidget>
#include <QVBoxLayout>

namespace orvel {

namespace {

// The denominator that countOf() prints; nothing here stops a longer list from being shown, so 11
// devices would read "11 / 10".
constexpr int kMaxDevices = 10;

// The glyphs below are drawn around the point (12, 12), so a new one should use the same
// coordinates to match them in size.
QIcon icon(std::function<void(QPainter &)> draw) {
    return orvelLineIcon(std::move(draw));
}

QIcon accountIcon() {
    return icon([](QPainter &p) {
        p.drawEllipse(QPointF(12, 12), 9, 9);
        p.drawEllipse(QPointF(12, 10), 3.2, 3.2);
        QPainterPath path;
        path.moveTo(6.2, 18.4);
        path.cubicTo(8, 15.2, 16, 15.2, 17.8, 18.4);
        p.drawPath(path);
    });
}

QIcon plusIcon() {
    return icon([](QPainter &p) {
        p.drawLine(QPointF(12, 5), QPointF(12, 19));
        p.drawLine(QPointF(5, 12), QPointF(19, 12));
    });
}

QIcon phoneIcon() {
    return icon([](QPainter &p) {
        p.drawRoundedRect(QRectF(7, 3, 10, 18), 2, 2);
        p.drawLine(QPointF(11, 18), QPointF(13, 18));
    });
}

QIcon computerIcon() {
    return icon([](QPainter &p) {
        p.drawRoundedRect(QRectF(3, 4.5, 18, 12), 1.5, 1.5);
        p.drawLine(QPointF(8, 20), QPointF(16, 20));
        p.drawLine(QPointF(12, 16.5), QPointF(12, 20));
    });
}

QIcon devicesIcon() {
    return icon([](QPainter &p) {
        p.drawRoundedRect(QRectF(2.5, 5, 13, 9.5), 1.2, 1.2);
        p.drawLine(QPointF(5, 18), QPointF(12, 18));
        p.drawRoundedRect(QRectF(16.5, 8, 5.5, 11), 1.2, 1.2);
    });
}

QIcon chevronIcon() {
    return icon([](QPainter &p) {
        p.drawPolyline(QPolygonF({QPointF(9, 6), QPointF(15, 12), QPointF(9, 18)}));
    });
}

QIcon refreshIcon() {
    return icon([](QPainter &p) {
        // QPainter counts angles in sixteenths of a degree, counter-clockwise from three o'clock.
        // The arc starts at 40 degrees and spans 290, ending at 330, which leaves a 70 degree gap
        // on the right; the polyline puts the arrowhead at the 40 degree end.
        p.drawArc(QRectF(5, 5, 14, 14), 40 * 16, 290 * 16);
        p.drawPolyline(QPolygonF({QPointF(18.8, 4.5), QPointF(18.2, 8.6), QPointF(14.2, 8.1)}));
    });
}

QIcon crossIcon() {
    return icon([](QPainter &p) {
        p.drawLine(QPointF(7, 7), QPointF(17, 17));
        p.drawLine(QPointF(17, 7), QPointF(7, 17));
    });
}

QLabel *mutedLabel(const QString &text, int px, QWidget *parent) {
    auto *label = new QLabel(text, parent);
    label->setFont(orvelFont(px));
    QPalette pal = label->palette();
    pal.setColor(QPalette::WindowText, orvelColor(OrvelPalette::mutedText));
    label->setPalette(pal);
    // In Qt a style sheet colour wins over the palette, so a change of the muted tone has to be
    // made here as well as in the palette above.
    label->setStyleSheet(QStringLiteral("color: #A8A2AF;"));
    return label;
}

QString countOf(int n) {
    return QString::number(n) + QStringLiteral(" / ") + QString::number(kMaxDevices);
}

// Drops the dialog's result, so that a Completion<QVariant> can be run as a plain Task<>. The
// parameter is taken by value, which keeps it in the coroutine frame while it waits.
QCoro::Task<> waitClosed(Completion<QVariant> closed) {
    co_await closed;
}

} // namespace

AccountOperations AccountOperations::forController(AuthController *auth) {
    // The lambdas share a guarded pointer, so the operations may be copied into widgets that
    // outlive the controller. Once it is gone, the session reads as absent and the remaining days
    // as 0, while the device requests fail with a key that can be shown.
    const QPointer<AuthController> guard = auth;
    AccountOperations ops;
    ops.session = [guard]() -> std::optional<AccessSession> {
        return guard ? guard->session() : std::nullopt;
    };
    ops.remainingDays = [guard] { return guard ? guard->getRemainingDays() : 0; };
    ops.devices = [guard]() -> QCoro::Task<QList<AccessDevice>> {
        // This lambda forwards a task and is not a coroutine itself, so the exception leaves at
        // the call, before there is a task to await. Callers need the call itself inside their try
        // block, as _load() and _remove() have it.
        if (!guard) {
            throw AccessFailure(QStringLiteral("accessUnavailable"));
        }
        return guard->devices();
    };
    ops.revokeDevice = [guard](QString id) -> QCoro::Task<> {
        if (!guard) {
            throw AccessFailure(QStringLiteral("accessUnavailable"));
        }
        return guard->revokeDevice(std::move(id));
    };
    ops.openUrl = [](const QUrl &url) { return QDesktopServices::openUrl(url); };
    ops.renewalUrl = QUrl(QString::fromUtf8(build::kRenewalUrl));
    return ops;
}

// Rethrowing is the way to get the type back out of an exception_ptr. The pointer must not be
// null, which is why the callers test it first. An AccessFailure keeps its own key, and anything
// else becomes the general "accessUnavailable".
QString accountFailureKey(std::exception_ptr error) {
    try {
        std::rethrow_exception(error);
    } catch (const AccessFailure &failure) {
        return failure.messageKey();
    } catch (...) {
        return QStringLiteral("accessUnavailable");
    }
}

QString lastSeenText(const QDateTime &utc, const QString &languageCode) {
    const QDateTime local = utc.toLocalTime();
    // The code goes through DesktopStrings first, so the date follows the language the texts are
    // really shown in and not the raw code. Whatever does not resolve to "ru" gets the US English
    // form.
    if (DesktopStrings::forLanguage(languageCode).languageCode() == QLatin1String("ru")) {
        return QLocale(QLocale::Russian).toString(local, QStringLiteral("d MMM, HH:mm"));
    }
    return QLocale(QLocale::English, QLocale::UnitedStates)
        .toString(local, QStringLiteral("MMM d, HH:mm"));
}

// ---- Confirmation
// ---------------------------------------------------------------------------------

ConfirmDialog::ConfirmDialog(const QString &title, const QString &content, const QString &no,
                             const QString &yes, QWidget *parent)
    : QFrame(parent) {
    setOrvelRole(this, OrvelRole::dialog);
    setObjectName(QStringLiteral("confirm-dialog"));
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(24, 24, 24, 16);
    layout->setSpacing(14);
    auto *titleLabel = new QLabel(title, this);
    setOrvelRole(titleLabel, OrvelRole::dialogTitle);
    titleLabel->setWordWrap(true);
    layout->addWidget(titleLabel);
    auto *contentLabel = new QLabel(content, this);
    setOrvelRole(contentLabel, OrvelRole::dialogContent);
    contentLabel->setWordWrap(true);
    layout->addWidget(contentLabel);
    auto *actions = new QHBoxLayout;
    actions->addStretch();
    m_no = new OrvelButton(OrvelButtonKind::text, no, this);
    orvelSetControl(m_no, QStringLiteral("confirm-no"), no);
    m_yes = new OrvelButton(OrvelButtonKind::text, yes, this);
    orvelSetControl(m_yes, QStringLiteral("confirm-yes"), yes);
    // Screen readers get the question as the dialog's name and its details as the description.
    setAccessibleName(title);
    setAccessibleDescription(content);
    actions->addWidget(m_no);
    actions->addWidget(m_yes);
    layout->addLayout(actions);
    setMinimumWidth(300);
    setMaximumWidth(340);
    // The navigator is looked up at the click, since the dialog is built before it is pushed and
    // has none at this point. The answer given to remove() is what orvelConfirm() receives from
    // its push().
    auto close = [this](bool answer) {
        if (OrvelNavigator *navigator = OrvelNavigator::of(this)) {
            navigator->remove(this, answer);
        }
    };
    connect(m_no, &QAbstractButton::clicked, this, [close] { close(false); });
    connect(m_yes, &QAbstractButton::clicked, this, [close] { close(true); });
}

QCoro::Task<bool> orvelConfirm(QPointer<QWidget> from, QString title, QString content, QString no,
                               QString yes) {
    // The parameters are taken by value because the coroutine is suspended while the question is
    // open, and references to the caller's strings could dangle by then. `from` is needed just
    // here, before the wait, to find the navigator.
    OrvelNavigator *navigator = from ? OrvelNavigator::of(from) : nullptr;
    if (!navigator) {
        co_return false;
    }
    auto *dialog = new ConfirmDialog(title, content, no, yes);
    const QVariant answer = co_await navigator->push(dialog, OrvelRouteKind::dialog);
    // A dialog closed without an answer yields an invalid QVariant, which counts as a no.
    co_return answer.isValid() && answer.toBool();
}

// ---- Access panel -------------------------------------------------------------------------------

OrvelAccessPanel::OrvelAccessPanel(AccountOperations operations, QString languageCode,
                                   QWidget *parent)
    : OrvelPanel(parent), m_operations(std::move(operations)),
      m_strings(DesktopStrings::forLanguage(languageCode)) {
    setObjectName(QStringLiteral("access-panel"));
    QVBoxLayout *layout = contentLayout();
    layout->setSpacing(10);
    m_email = new OrvelClampedLabel(1);
    m_email->setObjectName(QStringLiteral("access-email"));
    layout->addWidget(new OrvelLabel(accountIcon(), m_email, this));
    auto *row = new QHBoxLayout;
    m_days = new QLabel(this);
    m_days->setObjectName(QStringLiteral("access-days"));
    m_days->setFont(orvelFont(30, QFont::Bold));
    row->addWidget(m_days, 1);
    m_renew = new OrvelButton(OrvelButtonKind::text, plusIcon(), QString(), this);
    orvelSetControl(m_renew, QStringLiteral("renew-access"));
    row->addWidget(m_renew);
    layout->addLayout(row);
    // Opener, address and strings are read from the members at the click, so the texts are in the
    // language last given to setLanguage().
    connect(m_renew, &QAbstractButton::clicked, this, [this] {
        orvelOpenLinkOrWarn(this, m_operations.openUrl, m_operations.renewalUrl, m_strings);
    });
    // The e-mail, the days and the button caption are empty until now. This has to stay after the
    // widgets are created, because refresh() writes to all of them.
    refresh();
}

void OrvelAccessPanel::setLanguage(const QString &languageCode) {
    m_strings = DesktopStrings::forLanguage(languageCode);
    refresh();
}

void OrvelAccessPanel::refresh() {
    // An operation that was not set is treated like a missing session, so a panel made from an
    // empty AccountOperations still shows its fallback texts and 0 days.
    const std::optional<AccessSession> session =
        m_operations.session ? m_operations.session() : std::nullopt;
    // Three things can be missing: the session, its e-mail, or the characters in it. In each case
    // the line shows the general "account" text, so it is not left blank.
    const bool hasEmail = session && session->email && !session->email->isEmpty();
    m_email->setFullText(hasEmail ? *session->email : m_strings.text(QStringLiteral("account")));
    // The label may cut a long address to one line; the whole text goes to screen readers.
    m_email->setAccessibleName(m_email->fullText());
    const int days = m_operations.remainingDays ? m_operations.remainingDays() : 0;
    m_days->setText(m_strings.count(QStringLiteral("days"), days));
    m_renew->setText(m_strings.text(QStringLiteral("renew")));
    m_renew->setAccessibleName(m_renew->text());
    // The caption alone does not say whose access is renewed, so the account line is added as the
    // spoken description.
    m_renew->setAccessibleDescription(m_email->fullText());
    update();
}

QString OrvelAccessPanel::emailText() const {
    return m_email->fullText();
}
QString OrvelAccessPanel::daysText() const {
    return m_days->text();
}

// ---- Devices button
// ------------------------------------------------------------------------------

OrvelDevicesButton::OrvelDevicesButton(AccountOperations operations, QString languageCode,
                                       QWidget *parent)
    : OrvelTapSurface(nullptr, parent), m_operations(std::move(operations)),
      m_strings(DesktopStrings::forLanguage(languageCode)) {
    orvelSetControl(this, QStringLiteral("open-devices"));
    setBackgroundColor(orvelColor(OrvelPalette::surface));
    setIdleBorderColor(orvelColor(OrvelPalette::outline));
    setPadding(QMargins(18, 16, 14, 16));
    auto *content = new QWidget;
    auto *row = new QHBoxLayout(content);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(10);
    row->addWidget(new detail::OrvelIconView(devicesIcon(), 20,
                                             orvelColor(OrvelPalette::lightAccent), content));
    m_title = new QLabel(content);
    m_title->setFont(orvelFont(15, QFont::DemiBold));
    row->addWidget(m_title, 1);
    m_count = mutedLabel(QString(), 14, content);
    m_count->setObjectName(QStringLiteral("devices-count"));
    row->addWidget(m_count);
    row->addWidget(
        new detail::OrvelIconView(chevronIcon(), 18, orvelColor(OrvelPalette::mutedText), content));
    // The base class was given no child at construction, because the row had to be built first; it
    // is handed over here.
    setChild(content);
    setOnTap([this] { openDialog(); });
    refresh();
}

void OrvelDevicesButton::setLanguage(const QString &languageCode) {
    m_strings = DesktopStrings::forLanguage(languageCode);
    refresh();
}

void OrvelDevicesButton::refresh() {
    const std::optional<AccessSession> session =
        m_operations.session ? m_operations.session() : std::nullopt;
    m_title->setText(m_strings.text(QStringLiteral("devices")));
    // The number comes from the session already held, without a request. The dialog counts the
    // list it has loaded itself, so the two can differ until refresh() is called here again.
    m_count->setText(countOf(session ? int(session->devices.size()) : 0));
    setAccessibleName(m_title->text());
    setAccessibleDescription(m_count->text());
}

QString OrvelDevicesButton::countText() const {
    return m_count->text();
}

// The dialog gets a copy of the operations and the language of this moment; it has no
// setLanguage(), so it keeps that language until it is closed. Its constructor already starts the
// first load, before the push.
void OrvelDevicesButton::openDialog() {
    if (OrvelNavigator *navigator = OrvelNavigator::of(this)) {
        auto *dialog = new DevicesDialog(m_operations, m_strings.languageCode());
        startDetached(waitClosed(navigator->push(dialog, OrvelRouteKind::dialog)), "devicesDialog");
    }
}

// ---- Devices dialog
// ------------------------------------------------------------------------------

DevicesDialog::DevicesDialog(AccountOperations operations, QString languageCode, QWidget *parent)
    : QFrame(parent), m_operations(std::move(operations)),
      m_strings(DesktopStrings::forLanguage(languageCode)) {
    setOrvelRole(this, OrvelRole::dialog);
    setObjectName(QStringLiteral("devices-dialog"));
    // Read once, when the dialog is built. _show() compares rows with this id to mark the user's
    // own device and to leave out its remove button.
    if (m_operations.session) {
        if (const std::optional<AccessSession> session = m_operations.session()) {
            m_thisDeviceId = session->deviceId;
        }
    }
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(20, 18, 20, 12);
    layout->setSpacing(12);

    auto *titleRow = new QHBoxLayout;
    auto *title = new QLabel(m_strings.text(QStringLiteral("devices")), this);
    setOrvelRole(title, OrvelRole::dialogTitle);
    titleRow->addWidget(title, 1);
    m_refresh = new OrvelButton(OrvelButtonKind::icon, refreshIcon(), QString(), this);
    orvelSetControl(m_refresh, QStringLiteral("devices-refresh"),
                    m_strings.text(QStringLiteral("refresh")));
    m_refresh->setToolTip(m_strings.text(QStringLiteral("refresh")));
    setAccessibleName(title->text());
    titleRow->addWidget(m_refresh);
    layout->addLayout(titleRow);

    // The order in which the pages are added is fixed: 0 is loading, 1 is failure and 2 is the
    // list. _show() selects them by these numbers.
    m_stack = new QStackedWidget(this);
    auto *loading = new QWidget;
    auto *loadingLayout = new QVBoxLayout(loading);
    auto *spinner = new QProgressBar(loading);
    // An equal minimum and maximum of 0 makes QProgressBar show a busy indicator without a
    // percentage.
    spinner->setRange(0, 0);
    spinner->setTextVisible(false);
    spinner->setFixedSize(120, 4);
    loadingLayout->addWidget(spinner, 0, Qt::AlignCenter);
    m_stack->addWidget(loading);

    m_failure = new QLabel;
    m_failure->setObjectName(QStringLiteral("devices-failure"));
    m_failure->setAlignment(Qt::AlignCenter);
    m_failure->setWordWrap(true);
    m_stack->addWidget(m_failure);

    auto *loaded = new QWidget;
    auto *loadedLayout = new QVBoxLayout(loaded);
    loadedLayout->setContentsMargins(0, 0, 0, 0);
    loadedLayout->setSpacing(6);
    m_count = mutedLabel(QString(), 13, loaded);
    m_count->setObjectName(QStringLiteral("devices-dialog-count"));
    loadedLayout->addWidget(m_count);
    QScrollArea *scroll = orvelScrollArea(loaded);
    // Rows are created as children of this widget, and the lookups by device id search below it.
    m_list = new QWidget;
    m_list->setAttribute(Qt::WA_TranslucentBackground);
    m_listLayout = new QVBoxLayout(m_list);
    m_listLayout->setContentsMargins(0, 0, 0, 0);
    m_listLayout->setSpacing(0);
    scroll->setWidget(m_list);
    loadedLayout->addWidget(scroll, 1);
    m_stack->addWidget(loaded);
    layout->addWidget(m_stack, 1);

    auto *actions = new QHBoxLayout;
    actions->addStretch();
    m_close = new OrvelButton(OrvelButtonKind::text, m_strings.text(QStringLiteral("close")), this);
    orvelSetControl(m_close, QStringLiteral("devices-close"), m_close->text());
    actions->addWidget(m_close);
    layout->addLayout(actions);

    connect(m_refresh, &QAbstractButton::clicked, this, &DevicesDialog::reload);
    connect(m_close, &QAbstractButton::clicked, this, [this] {
        if (OrvelNavigator *navigator = OrvelNavigator::of(this)) {
            navigator->remove(this);
        }
    });
    // Must come last: reload() calls _show(), which uses the refresh button and the stack created
    // above.
    reload();
}

QSize DevicesDialog::sizeHint() const {
    const QWidget *window = OrvelNavigator::of(this);
    // Without a navigator, as before the push, 660 stands in for the height. That gives 297 for
    // the content and a hint of 400 by 427. A height of 300 would give 135, which is raised to
    // 180, and from 800 upwards the content stays at 360.
    const int windowHeight = window ? window->height() : 660;
    const int content = std::clamp(int(windowHeight * 0.45), 180, 360);
    // Content plus title row and actions.
    return {360 + 40, content + 130};
}

void DevicesDialog::reload() {
    m_phase = Phase::loading;
    _show();
    // Raising the generation makes the answers of earlier loads stale. The refresh button stays
    // enabled while loading, so several requests can be under way and the last one started decides
    // what is shown. The request function is passed as a copy, so the coroutine does not depend on
    // the dialog for it.
    startDetached(_load(this, m_operations.devices, ++m_generation), "devices");
}

QCoro::Task<> DevicesDialog::_load(QPointer<DevicesDialog> self,
                                   std::function<QCoro::Task<QList<AccessDevice>>()> devices,
                                   quint64 generation) {
    std::exception_ptr error;
    QList<AccessDevice> list;
    try {
        // Thrown inside the try block, so a missing operation ends in the failed phase like a
        // request that failed.
        if (!devices) {
            throw AccessFailure(QStringLiteral("accessUnavailable"));
        }
        list = co_await devices();
    } catch (...) {
        error = std::current_exception();
    }
    // The dialog may have been closed during the wait, or reloaded. If loads 1 and 2 are running,
    // m_generation is 2, so the result of load 1 is dropped whether it is a list or an error.
    if (!self || self->m_generation != generation) {
        co_return;
    }
    if (error) {
        self->m_phase = Phase::failed;
        // The key is stored, not the text; _show() and failureText() look up the words.
        self->m_failureKey = accountFailureKey(error);
    } else {
        self->m_phase = Phase::loaded;
        self->m_devices = std::move(list);
    }
    self->_show();
}

void DevicesDialog::remove(const AccessDevice &device) {
    startDetached(_remove(this, device), "removeDevice");
}

// The device is taken by value because the caller's reference can point into a row's click handler
// or into m_devices, and both may be replaced while the question is open.
QCoro::Task<> DevicesDialog::_remove(QPointer<DevicesDialog> self, AccessDevice device) {
    // What is needed after the waits is copied now, because the dialog, and its members with it,
    // may be gone when the coroutine resumes.
    const DesktopStrings strings = self->m_strings;
    const auto revoke = self->m_operations.revokeDevice;
    QPointer<OrvelNavigator> navigator = OrvelNavigator::of(self);
    const bool yes = co_await orvelConfirm(
        self.data(), strings.text(QStringLiteral("removeDevice")), device.name,
        strings.text(QStringLiteral("cancel")), strings.text(QStringLiteral("remove")));
    // A confirmed removal happens even if the list went meanwhile: the user said yes.
    if (!yes) {
        co_return;
    }
    if (self) {
        // Blocks refresh and the remove buttons while the request runs.
        self->_setBusy(true);
    }
    std::exception_ptr error;
    try {
        // An unset operation throws std::bad_function_call here, which the catch block turns into
        // the general failure text. On success the list is fetched again, not edited in place, so
        // it shows what the account now reports.
        co_await revoke(device.id);
        if (self) {
            self->reload();
        }
    } catch (...) {
        error = std::current_exception();
    }
    // The message goes to the navigator and not to the dialog, so a failure is still told after
    // the dialog was closed.
    if (error && navigator) {
        navigator->showSnackBar(strings.text(accountFailureKey(error)), OrvelSnackBarKind::error);
    }
    if (self) {
        // Runs after success and failure alike. It does not wait for the reload started above, so
        // the dialog can be in the loading phase and no longer busy.
        self->_setBusy(false);
    }
}

void DevicesDialog::_setBusy(bool busy) {
    m_busy = busy;
    // In the loaded phase this rebuilds the rows, since the remove buttons take their enabled
    // state when they are created. Pointers obtained from removeButton() before the call must not
    // be used after it.
    _show();
}

QString DevicesDialog::failureText() const {
    // m_failureKey keeps its value after a later load succeeds, so the phase has to be checked
    // before it is reported.
    return m_phase == Phase::failed ? m_strings.text(m_failureKey) : QString();
}

QString DevicesDialog::countText() const {
    // The label keeps its old number during a reload or after a failure; the phase check hides it.
    return m_phase == Phase::loaded ? m_count->text() : QString();
}

OrvelButton *DevicesDialog::removeButton(const QString &deviceId) const {
    // The prefix must match the object name given in _show(). Null is returned for an unknown id
    // and also for this device, whose row has no such button.
    return m_list->findChild<OrvelButton *>(QStringLiteral("remove-device-") + deviceId);
}

QString DevicesDialog::rowTitle(const QString &deviceId) const {
    auto *label = m_list->findChild<OrvelClampedLabel *>(QStringLiteral("device-name-") + deviceId);
    return label ? label->fullText() : QString();
}

QString DevicesDialog::rowSubtitle(const QString &deviceId) const {
    auto *label = m_list->findChild<QLabel *>(QStringLiteral("device-seen-") + deviceId);
    return label ? label->text() : QString();
}

void DevicesDialog::_show() {
    // Set before the switch, so the button follows the busy flag in all three phases.
    m_refresh->setEnabled(!m_busy);
    switch (m_phase) {
    case Phase::loading:
        m_stack->setCurrentIndex(0);
        return;
    case Phase::failed:
        m_failure->setText(m_strings.text(m_failureKey));
        m_stack->setCurrentIndex(1);
        return;
    case Phase::loaded:
        break;
    }
    m_count->setText(countOf(int(m_devices.size())));
    // The list is rebuilt from nothing each time. takeAt() returns null once the layout is empty,
    // and the trailing stretch comes out here too, as an item without a widget.
    while (QLayoutItem *item = m_listLayout->takeAt(0)) {
        if (QWidget *widget = item->widget()) {
            widget->deleteLater();
            // deleteLater() waits for the event loop, but the old row has to leave m_list at once.
            // Old and new rows use the same object names, so findChild() could otherwise return a
            // widget about to be deleted.
            widget->setParent(nullptr);
        }
        // takeAt() hands over the layout item, which is separate from the widget and has to be
        // freed by itself.
        delete item;
    }
    for (int i = 0; i < m_devices.size(); ++i) {
        // A copy, because the click handler below captures it and must not depend on m_devices,
        // which the next load replaces.
        const AccessDevice device = m_devices.at(i);
        // Dividers go between rows, so three devices get two.
        if (i > 0) {
            auto *divider = new QFrame(m_list);
            divider->setFixedHeight(1);
            divider->setStyleSheet(QStringLiteral("background: #2B2832;"));
            orvelMarkDecoration(divider);
            m_listLayout->addWidget(divider);
        }
        auto *row = new QWidget(m_list);
        auto *rowLayout = new QHBoxLayout(row);
        rowLayout->setContentsMargins(0, 10, 0, 10);
        rowLayout->setSpacing(12);
        rowLayout->addWidget(
            new detail::OrvelIconView(device.platform == QLatin1String("android") ? phoneIcon()
                                                                                  : computerIcon(),
                                      22, orvelColor(OrvelPalette::lightAccent), row),
            0, Qt::AlignTop);
        auto *texts = new QVBoxLayout;
        texts->setSpacing(2);
        const bool current = device.id == m_thisDeviceId;
        QString name = device.name;
        if (current) {
            name += QStringLiteral(" · ") + m_strings.text(QStringLiteral("thisDevice"));
        }
        auto *nameLabel = new OrvelClampedLabel(2, row);
        nameLabel->setObjectName(QStringLiteral("device-name-") + device.id);
        nameLabel->setFont(orvelFont(14, QFont::DemiBold));
        // The label may cut the name to two lines, while rowTitle() returns the full text, with
        // the "this device" mark where there is one.
        nameLabel->setFullText(name);
        texts->addWidget(nameLabel);
        auto *seen = mutedLabel(lastSeenText(device.lastSeenAt, m_strings.languageCode()), 12, row);
        seen->setObjectName(QStringLiteral("device-seen-") + device.id);
        texts->addWidget(seen);
        rowLayout->addLayout(texts, 1);
        // The device in use cannot be removed from this list, so its row ends after the texts.
        if (!current) {
            auto *remove = new OrvelButton(OrvelButtonKind::icon, crossIcon(), QString(), row);
            remove->setObjectName(QStringLiteral("remove-device-") + device.id);
            // The description says which device the button signs out.
            orvelSetSpoken(remove, m_strings.text(QStringLiteral("removeDevice")), device.name);
            remove->setToolTip(m_strings.text(QStringLiteral("removeDevice")));
            // Rows can be built while a removal is running, so a new button has to start with the
            // current busy state.
            remove->setEnabled(!m_busy);
            connect(remove, &QAbstractButton::clicked, this,
                    [this, device] { this->remove(device); });
            rowLayout->addWidget(remove, 0, Qt::AlignVCenter);
        }
        m_listLayout->addWidget(row);
    }
    // Takes up the spare height, so a short list stays at the top.
    m_listLayout->addStretch(1);
    m_stack->setCurrentIndex(2);
}

} // namespace orvel
