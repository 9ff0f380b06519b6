/*
 * Draws two screens and the language menu, and reaches the controllers only through bundles of
 * functions, so a widget never holds a controller itself. Each screen builds its widgets once in
 * its constructor and then redraws them from a few fields: language, busy flag, and on the login
 * screen also the account state, the last local error and the password visibility. A press sets
 * the busy flag and starts a static coroutine that holds copies of what it needs and a guarded
 * pointer to the screen. After the awaited call that pointer is tested before the screen is
 * touched, since the answer may arrive when the screen is already gone. Widgets must therefore
 * exist before the first redraw, and fields must be set before the redraw that reads them.
 */
#include "client/screens/login_screen.h"

#include "client/account/auth_controller.h"
#include "client/core/async.h"
#include "client/screens/navigator.h"
#include "client/screens/orvel_widgets.h"
#include "client/screens/theme.h"
#include "client/settings/preferences_controller.h"
#include "orvel/build_config.h"

#include <QAction>
#include <QActionGroup>
#include <QApplication>
#include <QDesktopServices>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPainter>
#include <QPainterPath>
#include <QScrollArea>
#include <QScrollBar>
#include <QTextDocumentFragment>
#include <QTimer>
#include <QVBoxLayout>
#include <QVariantAnimation>

#include <stdexcept>

namespace orvel {

namespace {

// Used for the accented words of the title and for the error line under the password; the softer
// colour below is for the account-state message above the fields.
constexpr QRgb kTitleAccent = 0xFFEC3F79;
constexpr QRgb kSoftAccent = 0xFFE4A1BA;

// The glyph functions below give their shapes in coordinates from 2.5 to 21.5, with 12 as the
// middle, so a new glyph should keep to the same range to match their size.
QIcon lineIcon(std::function<void(QPainter &)> draw,
               QColor color = orvelColor(OrvelPalette::text)) {
    return orvelLineIcon(std::move(draw), color);
}

// The curve ends at (19.8, 12), which is exactly where the arc starts: angle 0 on a square running
// from 4.2 to 19.8. If the two points differed, arcTo would join them with a straight line. Angles
// grow counter-clockwise, so 300 degrees leave the gap at the lower right.
QIcon atIcon(QColor c) {
    return lineIcon(
        [](QPainter &p) {
            p.drawEllipse(QPointF(12, 12), 3.6, 3.6);
            QPainterPath path;
            path.moveTo(15.6, 8.6);
            path.lineTo(15.6, 13.4);
            path.cubicTo(15.6, 15.6, 19.8, 15.8, 19.8, 12);
            path.arcTo(QRectF(4.2, 4.2, 15.6, 15.6), 0, 300);
            p.drawPath(path);
        },
        c);
}

QIcon lockIcon(QColor c) {
    return lineIcon(
        [](QPainter &p) {
            p.drawRoundedRect(QRectF(5, 10.5, 14, 10), 2, 2);
            QPainterPath shackle;
            shackle.moveTo(8, 10.5);
            shackle.lineTo(8, 7.5);
            // Starts at the left end (180 degrees) and sweeps clockwise because the span is
            // negative, so the bow passes over the top from (8, 7.5) to (16, 7.5). A positive span
            // would bend it down into the body.
            shackle.arcTo(QRectF(8, 3.5, 8, 8), 180, -180);
            shackle.lineTo(16, 10.5);
            p.drawPath(shackle);
            p.drawLine(QPointF(12, 14.5), QPointF(12, 16.5));
        },
        c);
}

// Both lids are curves pulled towards control points at 2.5 and 21.5, but a quadratic curve goes
// only halfway there, so the lids peak at 7.25 and 16.75. The pupil, from 9 to 15, fits between
// them. Both eye icons share this drawing.
void drawEye(QPainter &p) {
    QPainterPath eye;
    eye.moveTo(2.5, 12);
    eye.quadTo(12, 2.5, 21.5, 12);
    eye.quadTo(12, 21.5, 2.5, 12);
    p.drawPath(eye);
    p.drawEllipse(QPointF(12, 12), 3, 3);
}

QIcon eyeIcon(QColor c) {
    return lineIcon(drawEye, c);
}

QIcon eyeOffIcon(QColor c) {
    return lineIcon(
        [](QPainter &p) {
            drawEye(p);
            p.drawLine(QPointF(4, 4), QPointF(20, 20));
        },
        c);
}

QIcon translateIcon() {
    return lineIcon([](QPainter &p) {
        // A glyph and its translation: "A" with a stroke beside a wavy character.
        p.drawLine(QPointF(3, 6), QPointF(12, 6));
        p.drawLine(QPointF(7.5, 3.5), QPointF(7.5, 6));
        QPainterPath wave;
        wave.moveTo(10, 6);
        wave.cubicTo(9, 10, 6.5, 13, 3.5, 15);
        p.drawPath(wave);
        p.drawLine(QPointF(6, 9), QPointF(11.5, 14));
        p.drawLine(QPointF(12.5, 21), QPointF(16.5, 11));
        p.drawLine(QPointF(16.5, 11), QPointF(20.5, 21));
        p.drawLine(QPointF(14, 17.5), QPointF(19, 17.5));
    });
}

QIcon supportIcon() {
    return lineIcon([](QPainter &p) {
        QPainterPath band;
        band.moveTo(4.5, 14);
        band.lineTo(4.5, 11.5);
        // As with the shackle of the lock, the negative span carries the band over the top, from
        // (4.5, 11.5) to (19.5, 11.5), where the straight piece down to the right ear cup
        // continues it.
        band.arcTo(QRectF(4.5, 4, 15, 15), 180, -180);
        band.lineTo(19.5, 14);
        p.drawPath(band);
        p.drawRoundedRect(QRectF(3.5, 12, 3.5, 6), 1.5, 1.5);
        p.drawRoundedRect(QRectF(17, 12, 3.5, 6), 1.5, 1.5);
        QPainterPath mic;
        mic.moveTo(18.5, 18);
        mic.quadTo(18.5, 21, 14, 21);
        p.drawPath(mic);
    });
}

// A small ring that spins while shown.
class Spinner : public QWidget {
public:
    explicit Spinner(QWidget *parent) : QWidget(parent) {
        setFixedSize(22, 22);
        // The ring lies on top of the button it belongs to, so mouse events have to pass through
        // it to the button.
        setAttribute(Qt::WA_TransparentForMouseEvents);
        m_turn.setStartValue(0.0);
        m_turn.setEndValue(360.0);
        m_turn.setDuration(900);
        // A loop count of -1 repeats until stop(), which the hide event calls; a hidden ring thus
        // causes no repaints.
        m_turn.setLoopCount(-1);
        QObject::connect(&m_turn, &QVariantAnimation::valueChanged, this, [this] { update(); });
    }

protected:
    void showEvent(QShowEvent *) override { m_turn.start(); }
    void hideEvent(QHideEvent *) override { m_turn.stop(); }
    void paintEvent(QPaintEvent *) override {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        p.setPen(QPen(orvelColor(OrvelPalette::text), 2.4, Qt::SolidLine, Qt::RoundCap));
        const qreal angle = m_turn.currentValue().toReal();
        // drawArc counts in sixteenths of a degree and counter-clockwise, so the negated angle
        // turns the ring clockwise: at 450 ms the angle is 180 and the start is -2880. The span of
        // 270 degrees leaves a quarter open, which makes the turning visible. The inset of 2 keeps
        // the 2.4 wide pen inside the widget.
        p.drawArc(QRectF(rect()).adjusted(2, 2, -2, -2), int(-angle * 16), 270 * 16);
    }

private:
    QVariantAnimation m_turn;
};

QString escaped(const QString &text) {
    return text.toHtmlEscaped();
}

// The colour goes into both the palette and the label's own style sheet, because a style sheet
// rule takes precedence over the palette. Change both together.
QLabel *makeLabel(QWidget *parent, int px, QRgb color, QFont::Weight weight = QFont::Normal) {
    auto *label = new QLabel(parent);
    label->setFont(orvelFont(px, weight));
    label->setWordWrap(true);
    label->setAlignment(Qt::AlignCenter);
    QPalette p = label->palette();
    p.setColor(QPalette::WindowText, orvelColor(color));
    label->setPalette(p);
    label->setStyleSheet(QStringLiteral("color: %1;").arg(orvelColor(color).name()));
    return label;
}

// The first time a screen is shown, `target` takes the keyboard, unless something else of the
// window already has it.
void focusOnFirstShow(QWidget *screen, bool &done, QWidget *target) {
    // `done` is a field of the calling screen. It is set before anything else happens, so a screen
    // that is hidden and shown again leaves the focus where the user put it.
    if (done) {
        return;
    }
    done = true;
    const auto take = [screen, target] {
        // Asks the window, not the application, for its focus widget, which also works while the
        // window is inactive. A hidden focus widget, or the window itself, counts as nobody
        // holding the keyboard.
        QWidget *focus = screen->window()->focusWidget();
        if (!focus || !focus->isVisible() || focus == screen->window()) {
            target->setFocus(Qt::OtherFocusReason);
        }
    };
    // The second attempt is tied to `target`, so the timer drops it if the target is destroyed
    // first. Both callers pass a child of `screen`, which is why the captured screen pointer is
    // still valid whenever the target is.
    take();
    // Shown in place of another home (after a sign-out), the old screen still holds the focus
    // until it goes on this turn: look again once it has.
    QTimer::singleShot(0, target, take);
}

// Stands in for a controller that no longer exists: the caller still gets a task it can await,
// which finishes at once with false.
QCoro::Task<bool> answerFalse() {
    co_return false;
}

} // namespace

// Hands an address to the opener only when it is https, has a host and carries no user name or
// password; plain http or mailto is refused without calling the opener. A missing opener, a
// refusal by the opener and an exception from it all come back as false, so callers have one
// failure to handle.
bool orvelOpenLink(const std::function<bool(const QUrl &)> &opener, const QUrl &url) {
    if (!opener || !url.isValid() || url.scheme() != QLatin1String("https") ||
        url.host().isEmpty() || !url.userInfo().isEmpty()) {
        return false;
    }
    try {
        return opener(url);
    } catch (...) {
        return false;
    }
}

void orvelOpenLinkOrWarn(QWidget *from, const std::function<bool(const QUrl &)> &opener,
                         const QUrl &url, const DesktopStrings &strings) {
    // The opener runs foreign code, during which the calling widget may be destroyed. The link is
    // tried first and the guard read afterwards; this order matters, because `url` and `strings`
    // are references that the login screen passes from its own fields, and they would be gone
    // along with it.
    const QPointer<QWidget> guard = from;
    if (orvelOpenLink(opener, url) || !guard) {
        return;
    }
    if (OrvelNavigator *navigator = OrvelNavigator::of(guard)) {
        navigator->showSnackBar(strings.text(QStringLiteral("supportError")),
                                OrvelSnackBarKind::error);
    }
}

// ---- Language menu ------------------------------------------------------------------------------

LanguageMenu::LanguageMenu(LanguageChoice choice, QWidget *parent)
    : QWidget(parent), m_choice(std::move(choice)) {
    auto *layout = new QHBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    m_button = new OrvelButton(OrvelButtonKind::icon, translateIcon(), QString(), this);
    m_button->setObjectName(QStringLiteral("language-menu"));
    layout->addWidget(m_button);
    connect(m_button, &QAbstractButton::clicked, this, &LanguageMenu::openMenu);
    // Sets the tooltip and accessible name for the default language. It has to follow the creation
    // of the button, which setLanguage uses unchecked; no popup exists yet, so none is rebuilt.
    setLanguage(m_strings.languageCode());
}

void LanguageMenu::setLanguage(const QString &languageCode) {
    m_strings = DesktopStrings::forLanguage(languageCode);
    const QString tip = m_strings.text(QStringLiteral("language"));
    m_button->setToolTip(tip);
    m_button->setAccessibleName(tip);
    if (m_menu) {
        _rebuildMenu();
    }
}

// Brings the check mark in line with the current locale. Before the first opening there is no
// popup and nothing to do, since openMenu fills it anyway.
void LanguageMenu::refresh() {
    if (m_menu) {
        _rebuildMenu();
    }
}

// The popup is created on first use and kept, but filled again at every opening, so it shows the
// locale as it is at that moment.
void LanguageMenu::openMenu() {
    if (!m_menu) {
        m_menu = new QMenu(this);
        m_menu->setObjectName(QStringLiteral("language-menu-popup"));
    }
    _rebuildMenu();
    // Puts the popup's top right corner at the button's bottom right corner. With a button 40 wide
    // and a menu 180 wide, the menu begins 140 to the left of the button's left edge. The width
    // comes from sizeHint, so the entries must already be in place.
    const QPoint below = m_button->mapToGlobal(QPoint(m_button->width(), m_button->height()));
    m_menu->popup(below - QPoint(m_menu->sizeHint().width(), 0));
}

void LanguageMenu::_rebuildMenu() {
    m_menu->clear();
    // An empty code means following the system. A missing function and a locale that is not set
    // both lead to it, and so check the first entry.
    const QString current =
        m_choice.localeCode ? m_choice.localeCode().value_or(QString()) : QString();
    auto *group = new QActionGroup(m_menu);
    // Only the first label is translated; the language names read the same in every interface
    // language. A stored code that is not listed here leaves all entries unchecked.
    const std::pair<QString, QString> options[] = {
        {QString(), m_strings.text(QStringLiteral("systemLanguage"))},
        {QStringLiteral("ru"), QStringLiteral("Русский")},
        {QStringLiteral("en"), QStringLiteral("English")},
    };
    for (const auto &[code, label] : options) {
        QAction *action = m_menu->addAction(label);
        action->setObjectName(QStringLiteral("language-") +
                              (code.isEmpty() ? QStringLiteral("system") : code));
        action->setCheckable(true);
        action->setChecked(code == current);
        group->addAction(action);
        // The handler gets its own copy of the code, because it runs long after the loop variable
        // is gone.
        connect(action, &QAction::triggered, this, [this, code = code] { _choose(code); });
    }
}

// Takes the focus from the current widget before the locale changes. The empty code is turned into
// no value, the same form in which _rebuildMenu reads the system choice back.
void LanguageMenu::_choose(const QString &code) {
    if (QWidget *focus = QApplication::focusWidget()) {
        focus->clearFocus();
    }
    if (m_choice.setLocale) {
        m_choice.setLocale(code.isEmpty() ? std::nullopt : std::optional<QString>(code));
    }
}

// ---- Sign-in screen -----------------------------------------------------------------------------

OrvelDesktopLogin::Operations
OrvelDesktopLogin::forControllers(AuthController *auth, PreferencesController *preferences) {
    // The functions are copied into the screen and into running coroutines, so they can outlive
    // the controllers. They capture guarded pointers: with the controller gone, a sign-in answers
    // false, the error and the locale are absent, and setting a locale does nothing.
    const QPointer<AuthController> authGuard = auth;
    const QPointer<PreferencesController> prefsGuard = preferences;
    Operations ops;
    ops.login = [authGuard](QString email, QString password) {
        return authGuard ? authGuard->login(std::move(email), std::move(password)) : answerFalse();
    };
    ops.lastError = [authGuard]() -> std::optional<QString> {
        return authGuard ? authGuard->lastError() : std::nullopt;
    };
    ops.openUrl = [](const QUrl &url) { return QDesktopServices::openUrl(url); };
    ops.renewalUrl = QUrl(QString::fromUtf8(build::kRenewalUrl));
    ops.supportUrl = QUrl(QString::fromUtf8(build::kSupportUrl));
    ops.language.localeCode = [prefsGuard]() -> std::optional<QString> {
        return prefsGuard ? prefsGuard->state().localeCode : std::nullopt;
    };
    ops.language.setLocale = [prefsGuard](std::optional<QString> code) {
        if (prefsGuard) {
            // Started without waiting: the menu gets no answer from here, and any visible change
            // has to arrive through a later setLanguage or refresh.
            startDetached(prefsGuard->setLocale(std::move(code)), "setLocale");
        }
    };
    return ops;
}

// Creates all widgets once and keeps pointers to those that change later. The redraw functions use
// nearly all of these pointers unchecked, so a new widget has to be created before the
// _retranslate call at the end.
OrvelDesktopLogin::OrvelDesktopLogin(Operations operations, AuthState state, QString languageCode,
                                     QWidget *parent)
    : QWidget(parent), m_operations(std::move(operations)), m_state(std::move(state)),
      m_strings(DesktopStrings::forLanguage(languageCode)) {
    setObjectName(QStringLiteral("login-screen"));
    auto *outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    outer->setSpacing(0);

    // 1. Top row: the language menu at the right.
    auto *top = new QHBoxLayout;
    top->setContentsMargins(8, 8, 8, 0);
    top->addStretch(1);
    m_languageMenu = new LanguageMenu(m_operations.language, this);
    top->addWidget(m_languageMenu);
    outer->addLayout(top);

    // 2. The scrolling column.
    m_scroll = new QScrollArea(this);
    // Only a viewport: Tab goes to the controls inside, which it scrolls into view.
    m_scroll->setFocusPolicy(Qt::NoFocus);
    m_scroll->setWidgetResizable(true);
    m_scroll->setFrameShape(QFrame::NoFrame);
    m_scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    m_scroll->viewport()->setAutoFillBackground(false);
    outer->addWidget(m_scroll, 1);

    // The stretches above and below keep the column in the middle when there is room to spare. The
    // holder is created without a parent because setWidget makes the scroll area its owner.
    auto *holder = new QWidget;
    holder->setAutoFillBackground(false);
    auto *holderLayout = new QVBoxLayout(holder);
    holderLayout->setContentsMargins(0, 0, 0, 0);
    holderLayout->addStretch(1);
    m_column = new QWidget(holder);
    holderLayout->addWidget(m_column);
    holderLayout->addStretch(1);
    m_scroll->setWidget(holder);

    auto *column = new QVBoxLayout(m_column);
    column->setContentsMargins(28, 28, 28, 28);
    column->setSpacing(0);
    column->addStretch(1);

    m_mark = new OrvelMark(78, m_column);
    column->addWidget(m_mark, 0, Qt::AlignHCenter);
    column->addSpacing(12);

    m_title = new QLabel(m_column);
    m_title->setObjectName(QStringLiteral("login-title"));
    m_title->setTextFormat(Qt::RichText);
    m_title->setAlignment(Qt::AlignCenter);
    m_title->setWordWrap(true);
    m_title->setFont(orvelFont(34, QFont::DemiBold));
    column->addWidget(m_title);
    column->addSpacing(10);

    m_stateMessage = makeLabel(m_column, 14, kSoftAccent);
    m_stateMessage->setObjectName(QStringLiteral("login-state-message"));
    column->addWidget(m_stateMessage);
    column->addSpacing(8);

    const QColor iconColor = orvelColor(OrvelPalette::lightAccent);
    m_emailLabel = new QLabel(m_column);
    setOrvelRole(m_emailLabel, OrvelRole::fieldLabel);
    m_emailLabel->setFont(orvelFont(12, QFont::Medium));
    column->addWidget(m_emailLabel);
    column->addSpacing(5);
    m_email = new QLineEdit(m_column);
    m_email->setObjectName(QStringLiteral("login-email"));
    // Hints only steer on-screen keyboards and input methods. They reject nothing, so any text can
    // still reach submit.
    m_email->setInputMethodHints(Qt::ImhEmailCharactersOnly | Qt::ImhNoPredictiveText |
                                 Qt::ImhNoAutoUppercase);
    m_email->addAction(atIcon(iconColor), QLineEdit::LeadingPosition);
    m_emailLabel->setBuddy(m_email);
    column->addWidget(m_email);
    column->addSpacing(10);

    m_passwordLabel = new QLabel(m_column);
    setOrvelRole(m_passwordLabel, OrvelRole::fieldLabel);
    m_passwordLabel->setFont(orvelFont(12, QFont::Medium));
    column->addWidget(m_passwordLabel);
    column->addSpacing(5);
    m_password = new QLineEdit(m_column);
    m_password->setObjectName(QStringLiteral("login-password"));
    m_password->setInputMethodHints(Qt::ImhHiddenText | Qt::ImhSensitiveData |
                                    Qt::ImhNoPredictiveText | Qt::ImhNoAutoUppercase);
    // The bullet of the password field, whatever the style's own mark is.
    m_password->setStyleSheet(QStringLiteral("QLineEdit { lineedit-password-character: 8226; }"));
    m_password->addAction(lockIcon(iconColor), QLineEdit::LeadingPosition);
    m_eye = m_password->addAction(eyeIcon(orvelColor(OrvelPalette::mutedText)),
                                  QLineEdit::TrailingPosition);
    m_eye->setObjectName(QStringLiteral("login-password-visibility"));
    // The field draws the eye as a button of its own; it is a Tab stop after the field, with
    // a name that says what it does.
    for (QObject *object : m_eye->associatedObjects()) {
        // Only a button among the objects tied to the action passes this cast. Finding one depends
        // on how Qt builds the field, hence the null checks wherever m_eyeButton is used.
        if (auto *button = qobject_cast<QAbstractButton *>(object)) {
            m_eyeButton = button;
        }
    }
    if (m_eyeButton) {
        m_eyeButton->setObjectName(QStringLiteral("login-password-visibility-button"));
        m_eyeButton->setFocusPolicy(Qt::TabFocus);
        m_eyeButton->setCursor(Qt::PointingHandCursor);
    }
    m_passwordLabel->setBuddy(m_password);
    column->addWidget(m_password);
    column->addSpacing(8);

    m_error = makeLabel(m_column, 13, kTitleAccent);
    m_error->setObjectName(QStringLiteral("login-error"));
    column->addWidget(m_error);
    column->addSpacing(8);

    m_submit = new OrvelButton(OrvelButtonKind::main, QString(), m_column);
    m_submit->setObjectName(QStringLiteral("login-submit"));
    // As a child of the button, the spinner is placed in the button's coordinates and is not
    // managed by the column layout, so _rebuild and resizeEvent move it by hand.
    m_spinner = new Spinner(m_submit);
    m_spinner->hide();
    column->addWidget(m_submit);
    column->addSpacing(4);

    m_website = new OrvelButton(OrvelButtonKind::text, QString(), m_column);
    m_website->setObjectName(QStringLiteral("open-website"));
    column->addWidget(m_website, 0, Qt::AlignHCenter);

    m_support = new OrvelButton(OrvelButtonKind::text, supportIcon(), QString(), m_column);
    m_support->setObjectName(QStringLiteral("contact-support"));
    m_support->setForegroundColor(orvelColor(OrvelPalette::mutedText));
    column->addWidget(m_support, 0, Qt::AlignHCenter);
    column->addStretch(1);

    // Enter in the e-mail field only moves on to the password; Enter there does the same as the
    // button.
    connect(m_email, &QLineEdit::returnPressed, this, [this] { m_password->setFocus(); });
    connect(m_password, &QLineEdit::returnPressed, this, &OrvelDesktopLogin::submit);
    connect(m_eye, &QAction::triggered, this, &OrvelDesktopLogin::togglePasswordHidden);
    connect(m_submit, &QAbstractButton::clicked, this, &OrvelDesktopLogin::submit);
    connect(m_website, &QAbstractButton::clicked, this, &OrvelDesktopLogin::_openRenewal);
    connect(m_support, &QAbstractButton::clicked, this, &OrvelDesktopLogin::_openSupport);

    _retranslate();
}

// Gives the text key for the account state, or none when there is nothing to say. An expired
// subscription has a fixed key; an error's message is itself used as the key that _rebuild looks
// up.
std::optional<QString> OrvelDesktopLogin::stateMessage() const {
    return m_state.match(
        [](const AuthState::Expired &) -> std::optional<QString> {
            return QStringLiteral("subscriptionExpired");
        },
        [](const AuthState::Error &e) -> std::optional<QString> {
            // These errors give no state message. For example, `sessionRevoked` leaves the line
            // hidden, while an error key outside the list is returned as it is.
            static const QStringList silent = {QStringLiteral("invalidKey"),
                                               QStringLiteral("invalidCredentials"),
                                               QStringLiteral("sessionRevoked")};
            if (silent.contains(e.message)) {
                return std::nullopt;
            }
            return e.message;
        },
        [](const auto &) -> std::optional<QString> { return std::nullopt; });
}

// True if either the account state or the last sign-in attempt reports an expired subscription; an
// absent value never equals the key. It only changes the caption of the website button, which
// opens the same address in both cases.
bool OrvelDesktopLogin::renewalWanted() const {
    const QString expired = QStringLiteral("subscriptionExpired");
    return stateMessage() == expired || m_localError == expired;
}

// Keeps the local error of the last attempt. While there is one, the message of the new state
// stays hidden, until the next submit clears it.
void OrvelDesktopLogin::setAuthState(const AuthState &state) {
    m_state = state;
    _rebuild();
}

void OrvelDesktopLogin::setLanguage(const QString &languageCode) {
    m_strings = DesktopStrings::forLanguage(languageCode);
    _retranslate();
}

void OrvelDesktopLogin::submit() {
    // The button and the Enter key both lead here, so this check is what keeps a second sign-in
    // from starting while one is running.
    if (m_busy) {
        return;
    }
    // Cleared before _setBusy, whose redraw then already removes the old error.
    m_localError.reset();
    _setBusy(true);
    // Spaces around the e-mail are cut off, but the password goes out exactly as typed, since
    // spaces can belong to it. Both are read now and passed as copies.
    startDetached(_login(QPointer<OrvelDesktopLogin>(this), m_operations, m_email->text().trimmed(),
                         m_password->text()),
                  "OrvelDesktopLogin::_login");
}

// Static, with all arguments by value, because the screen can be destroyed while the sign-in is
// awaited. Nothing of the screen is used until `self` has been tested after the await.
QCoro::Task<> OrvelDesktopLogin::_login(QPointer<OrvelDesktopLogin> self, Operations operations,
                                        QString email, QString password) {
    std::optional<QString> error;
    try {
        if (!operations.login) {
            throw std::logic_error("no sign-in operation");
        }
        const bool valid = co_await operations.login(std::move(email), std::move(password));
        if (!valid) {
            std::optional<QString> last =
                operations.lastError ? operations.lastError() : std::nullopt;
            // A refused sign-in shows the controller's own error key. If that is missing or empty,
            // `invalidCredentials` is used, so a refusal never ends without an error.
            error = last && !last->isEmpty() ? *last : QStringLiteral("invalidCredentials");
        }
    } catch (...) {
        // Any exception ends up here, including the one thrown above for a missing sign-in
        // function, and is shown under this one key.
        error = QStringLiteral("storageError");
    }
    if (!self) {
        co_return;
    }
    if (error) {
        self->m_localError = error;
    }
    // Must be set before _setBusy(false), because the redraw inside that call consumes it. After a
    // successful sign-in it is false and the focus is left alone.
    self->m_refocusAfterBusy = bool(error);
    self->_setBusy(false);
}

// Picks the field the user has to correct. `emptyFields` with an e-mail of only spaces gives the
// e-mail field; with an e-mail filled in, it gives the password. Other keys, such as
// `invalidCredentials`, also give the password.
QLineEdit *OrvelDesktopLogin::fieldToFix(const QString &errorKey) const {
    if (errorKey == QLatin1String("invalidEmail") ||
        (errorKey == QLatin1String("emptyFields") && m_email->text().trimmed().isEmpty())) {
        return m_email;
    }
    return m_password;
}

// Selects the whole text, so that typing replaces it. The field must be enabled by then, as a
// disabled widget cannot take the focus.
void OrvelDesktopLogin::_focusFieldToFix() {
    if (!m_localError) {
        return;
    }
    QLineEdit *field = fieldToFix(*m_localError);
    field->setFocus(Qt::OtherFocusReason);
    field->selectAll();
}

void OrvelDesktopLogin::showEvent(QShowEvent *event) {
    QWidget::showEvent(event);
    // The screen opens with the cursor in the e-mail field.
    focusOnFirstShow(this, m_focusedOnShow, m_email);
}

void OrvelDesktopLogin::togglePasswordHidden() {
    m_passwordHidden = !m_passwordHidden;
    _rebuild();
}

void OrvelDesktopLogin::_openSupport() {
    orvelOpenLinkOrWarn(this, m_operations.openUrl, m_operations.supportUrl, m_strings);
}

void OrvelDesktopLogin::_openRenewal() {
    orvelOpenLinkOrWarn(this, m_operations.openUrl, m_operations.renewalUrl, m_strings);
}

void OrvelDesktopLogin::_setBusy(bool busy) {
    m_busy = busy;
    _rebuild();
}

void OrvelDesktopLogin::_retranslate() {
    const DesktopStrings &s = m_strings;
    // The title is rich text, so the translated parts are escaped and only the tags written here
    // count as markup. All four arguments go into a single arg call, which replaces them in one
    // pass; with chained calls, a translation containing something like %2 would be filled in
    // again.
    m_title->setText(QStringLiteral("%1<br>%2<span style=\"color:%4\">%3</span>")
                         .arg(escaped(s.text(QStringLiteral("welcome"))),
                              escaped(s.text(QStringLiteral("tagline"))),
                              escaped(s.text(QStringLiteral("taglineAccent"))),
                              orvelColor(kTitleAccent).name()));
    m_title->setStyleSheet(QStringLiteral("color: %1;").arg(orvelColor(OrvelPalette::text).name()));
    m_emailLabel->setText(s.text(QStringLiteral("email")));
    m_email->setPlaceholderText(s.text(QStringLiteral("emailHint")));
    m_email->setAccessibleName(s.text(QStringLiteral("email")));
    m_passwordLabel->setText(s.text(QStringLiteral("password")));
    m_password->setPlaceholderText(s.text(QStringLiteral("passwordHint")));
    m_password->setAccessibleName(s.text(QStringLiteral("password")));
    m_submit->setAccessibleName(s.text(QStringLiteral("login")));
    // Turns the markup back into plain text, so that a screen reader does not get tags. It reads
    // the title, so it has to come after setText.
    m_title->setAccessibleName(QTextDocumentFragment::fromHtml(m_title->text()).toPlainText());
    m_support->setText(s.text(QStringLiteral("support")));
    m_support->setAccessibleName(s.text(QStringLiteral("support")));
    m_languageMenu->setLanguage(s.languageCode());
    // The error, the button captions and the name of the eye also depend on the language, but are
    // written only by _rebuild.
    _rebuild();
}

// Writes everything that depends on state, working only from the current fields, so it can be
// called after any change and any number of times.
void OrvelDesktopLogin::_rebuild() {
    const DesktopStrings &s = m_strings;
    const std::optional<QString> message = stateMessage();
    // An error of the last attempt takes precedence over the account state, so the two lines never
    // show together. With `sessionRevoked` as the local error, both stay hidden.
    m_stateMessage->setVisible(message && !m_localError);
    m_stateMessage->setText(message ? s.text(*message) : QString());

    const bool showError = m_localError && *m_localError != QLatin1String("sessionRevoked");
    m_error->setVisible(showError);
    m_error->setText(showError ? s.text(*m_localError) : QString());

    m_email->setEnabled(!m_busy);
    m_password->setEnabled(!m_busy);
    m_password->setEchoMode(m_passwordHidden ? QLineEdit::Password : QLineEdit::Normal);
    const QColor eyeColor = orvelColor(OrvelPalette::mutedText);
    // The icon and its name tell what a press will do, not what is now the case: a hidden password
    // gets the open eye and `showPassword`.
    m_eye->setIcon(m_passwordHidden ? eyeIcon(eyeColor) : eyeOffIcon(eyeColor));
    const QString eyeName =
        s.text(m_passwordHidden ? QStringLiteral("showPassword") : QStringLiteral("hidePassword"));
    m_eye->setText(eyeName);
    m_eye->setToolTip(eyeName);
    if (m_eyeButton) {
        m_eyeButton->setAccessibleName(eyeName);
        m_eyeButton->setEnabled(!m_busy);
    }

    m_submit->setEnabled(!m_busy);
    // While busy the caption gives way to the spinner. The accessible name set in _retranslate
    // stays, and the description below adds that loading is under way.
    m_submit->setText(m_busy ? QString() : s.text(QStringLiteral("login")));
    m_spinner->setVisible(m_busy);
    // Centres the spinner: in a button 300 wide and 48 high, the 22 pixel ring goes to (139, 13).
    // The button may not have its final size yet, so resizeEvent repeats this.
    m_spinner->move((m_submit->width() - m_spinner->width()) / 2,
                    (m_submit->height() - m_spinner->height()) / 2);
    m_submit->setAccessibleDescription(m_busy ? s.text(QStringLiteral("loading")) : QString());

    const QString website = renewalWanted() ? s.text(QStringLiteral("renew"))
                                            : s.text(QStringLiteral("websiteAccount"));
    m_website->setText(website);
    m_website->setAccessibleName(website);
    m_languageMenu->refresh();
    _updateColumnHeight();
    // Comes last because the fields have to be enabled again before one can take the focus. The
    // flag is cleared at once, so a later redraw, for instance after a language change, does not
    // pull the focus back.
    if (!m_busy && m_refocusAfterBusy) {
        m_refocusAfterBusy = false;
        _focusFieldToFix();
    }
}

// A viewport 700 high gives the column a minimum of 644. One only 40 high would give -16, which is
// raised to 0 because a minimum size cannot be negative.
void OrvelDesktopLogin::_updateColumnHeight() {
    // The column fills the visible area less the top row, and scrolls when the window is
    // lower than its content.
    m_column->setMinimumHeight(std::max(0, m_scroll->viewport()->height() - 56));
}

void OrvelDesktopLogin::resizeEvent(QResizeEvent *event) {
    QWidget::resizeEvent(event);
    _updateColumnHeight();
    m_spinner->move((m_submit->width() - m_spinner->width()) / 2,
                    (m_submit->height() - m_spinner->height()) / 2);
}

// ---- Session-retry screen -----------------------------------------------------------------------

SessionRetryScreen::Operations SessionRetryScreen::forController(AuthController *auth) {
    // Guarded for the same reason as in the login screen: without a controller, both functions
    // return a task that finishes with false.
    const QPointer<AuthController> guard = auth;
    Operations ops;
    ops.refreshAccess = [guard] { return guard ? guard->refreshAccess() : answerFalse(); };
    ops.logout = [guard] { return guard ? guard->logout() : answerFalse(); };
    return ops;
}

// Follows the login screen's pattern: the widgets are built once without text, and the final
// _retranslate, which uses them unchecked, fills them in.
SessionRetryScreen::SessionRetryScreen(Operations operations, QString languageCode, QWidget *parent)
    : QWidget(parent), m_operations(std::move(operations)),
      m_strings(DesktopStrings::forLanguage(languageCode)) {
    setObjectName(QStringLiteral("session-retry-screen"));
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(28, 28, 28, 28);
    layout->setSpacing(0);
    layout->addStretch(1);
    m_message = makeLabel(this, 16, OrvelPalette::text);
    m_message->setObjectName(QStringLiteral("session-retry-message"));
    layout->addWidget(m_message);
    layout->addSpacing(24);
    m_retry = new OrvelButton(OrvelButtonKind::filled, QString(), this);
    m_retry->setObjectName(QStringLiteral("session-retry"));
    m_retry->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    m_retrySpinner = new Spinner(m_retry);
    m_retrySpinner->hide();
    layout->addWidget(m_retry);
    layout->addSpacing(8);
    m_logout = new OrvelButton(OrvelButtonKind::text, QString(), this);
    m_logout->setObjectName(QStringLiteral("session-logout"));
    layout->addWidget(m_logout, 0, Qt::AlignHCenter);
    layout->addStretch(1);

    connect(m_retry, &QAbstractButton::clicked, this, &SessionRetryScreen::retry);
    connect(m_logout, &QAbstractButton::clicked, this, &SessionRetryScreen::signOut);
    _retranslate();
}

void SessionRetryScreen::setLanguage(const QString &languageCode) {
    m_strings = DesktopStrings::forLanguage(languageCode);
    _retranslate();
}

void SessionRetryScreen::retry() {
    if (m_busy) {
        return;
    }
    // Disables both buttons until the refresh ends, so neither another retry nor a sign-out can
    // start meanwhile.
    _setBusy(true);
    startDetached(_retry(QPointer<SessionRetryScreen>(this), m_operations),
                  "SessionRetryScreen::_retry");
}

QCoro::Task<> SessionRetryScreen::_retry(QPointer<SessionRetryScreen> self, Operations operations) {
    try {
        if (operations.refreshAccess) {
            co_await operations.refreshAccess();
        }
    } catch (...) {
        // A failed refresh ends in the access state, which the root shows.
    }
    // The result of the refresh is not read: success, refusal and exception all just end the busy
    // state here. The screen may have been replaced during the wait, hence the test.
    if (self) {
        self->_setBusy(false);
    }
}

void SessionRetryScreen::signOut() {
    // Shares the flag with retry, so a sign-out does not start while a refresh is running.
    if (m_busy) {
        return;
    }
    startDetached(_logout(QPointer<SessionRetryScreen>(this), m_operations, m_strings),
                  "SessionRetryScreen::_logout");
}

// The strings are passed as a copy, because they are needed only after the await. Only an
// exception leads to the message; the returned value is not looked at.
QCoro::Task<> SessionRetryScreen::_logout(QPointer<SessionRetryScreen> self, Operations operations,
                                          DesktopStrings strings) {
    try {
        if (operations.logout) {
            co_await operations.logout();
        }
    } catch (...) {
        // The local sign-out could not be stored: say so instead of silently staying here.
        if (self) {
            if (OrvelNavigator *navigator = OrvelNavigator::of(self)) {
                navigator->showSnackBar(strings.text(QStringLiteral("storageError")),
                                        OrvelSnackBarKind::error);
            }
        }
    }
}

void SessionRetryScreen::_setBusy(bool busy) {
    const bool keyboardHere = m_retry->hasFocus() || !busy;
    m_busy = busy;
    // Enables the button again before it is given the focus, which a disabled button would refuse.
    // The focus is given only if no widget of the application holds it, so a user who has moved
    // elsewhere is not interrupted.
    _retranslate();
    // The button comes back with the focus the press took from it.
    if (!busy && keyboardHere && isVisible() && !QApplication::focusWidget()) {
        m_retry->setFocus(Qt::OtherFocusReason);
    }
}

void SessionRetryScreen::showEvent(QShowEvent *event) {
    QWidget::showEvent(event);
    focusOnFirstShow(this, m_focusedOnShow, m_retry);
}

void SessionRetryScreen::resizeEvent(QResizeEvent *event) {
    QWidget::resizeEvent(event);
    // Unlike on the login screen, the button keeps a caption while busy, so the spinner stands 16
    // pixels from the left edge and is centred only in height: 13 from the top in a button 48
    // high.
    m_retrySpinner->move(16, (m_retry->height() - m_retrySpinner->height()) / 2);
}

// Applies language and busy state together, so _setBusy and setLanguage both end here. The
// accessible names are copied from the widgets and therefore follow the setText calls.
void SessionRetryScreen::_retranslate() {
    const DesktopStrings &s = m_strings;
    m_message->setText(s.text(QStringLiteral("accessUnavailable")));
    m_retry->setEnabled(!m_busy);
    m_retry->setText(s.text(m_busy ? QStringLiteral("loading") : QStringLiteral("retry")));
    m_retry->setAccessibleName(m_retry->text());
    m_retrySpinner->setVisible(m_busy);
    m_retrySpinner->move(16, (m_retry->height() - m_retrySpinner->height()) / 2);
    m_message->setAccessibleName(m_message->text());
    m_logout->setEnabled(!m_busy);
    m_logout->setText(s.text(QStringLiteral("logout")));
    m_logout->setAccessibleName(m_logout->text());
}

} // namespace orvel
