#include "client/screens/lumo_app.h"

#include "client/screens/desktop_strings.h"
#include "client/screens/login_screen.h"
#include "client/screens/navigator.h"
#include "client/screens/theme.h"

#include <QEvent>
#include <QLabel>
#include <QPainter>
#include <QTimer>
#include <QVBoxLayout>

namespace orvel {

namespace {

// Only for a root that is never painted (tests, a window kept hidden): the shown product
// starts right after its first frame.
constexpr int kUnshownStartDelay = 100;

// A page with a spinning arc in its centre and nothing else.
class LoadingScreen : public QWidget {
public:
    explicit LoadingScreen(const QString &language, QWidget *parent = nullptr) : QWidget(parent) {
        setObjectName(QStringLiteral("app-loading"));
        setLanguage(language);
        connect(&m_timer, &QTimer::timeout, this, [this] {
            m_angle = (m_angle + 12) % 360;
            update();
        });
        m_timer.setInterval(16);
    }

    void setLanguage(const QString &language) {
        setAccessibleName(DesktopStrings::forLanguage(language).text(QStringLiteral("loading")));
    }

protected:
    // Turns only while on screen: a hidden page must not wake the process every frame.
    void showEvent(QShowEvent *) override { m_timer.start(); }
    void hideEvent(QHideEvent *) override { m_timer.stop(); }
    void paintEvent(QPaintEvent *) override {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        const QRectF box(width() / 2.0 - 18, height() / 2.0 - 18, 36, 36);
        QPen pen(palette().color(QPalette::Highlight), 4);
        pen.setCapStyle(Qt::RoundCap);
        p.setPen(pen);
        p.drawArc(box, -m_angle * 16, 270 * 16);
    }

private:
    QTimer m_timer;
    int m_angle = 0;
};

QWidget *preferencesErrorScreen(const QString &language, const QString &error) {
    auto *page = new QWidget;
    page->setObjectName(QStringLiteral("preferences-error"));
    auto *layout = new QVBoxLayout(page);
    layout->setContentsMargins(24, 24, 24, 24);
    auto *text =
        new QLabel(DesktopStrings::forLanguage(language).text(QStringLiteral("preferencesError")) +
                       '\n' + error,
                   page);
    text->setAlignment(Qt::AlignCenter);
    text->setWordWrap(true);
    text->setObjectName(QStringLiteral("preferences-error-text"));
    layout->addWidget(text);
    return page;
}

} // namespace

class LumoApp::NavigatorAdapter : public Navigator {
public:
    explicit NavigatorAdapter(OrvelNavigator *navigator) : m_navigator(navigator) {}
    Completion<QVariant> push(QWidget *content, NavigatorRouteKind kind) override {
        OrvelRouteKind route = OrvelRouteKind::page;
        if (kind == NavigatorRouteKind::dialog) {
            route = OrvelRouteKind::dialog;
        } else if (kind == NavigatorRouteKind::sheet) {
            route = OrvelRouteKind::sheet;
        }
        return m_navigator->push(content, route);
    }
    bool pop(QVariant result) override {
        return m_navigator && m_navigator->pop(std::move(result));
    }
    void popUntilFirst() override {
        if (m_navigator) {
            m_navigator->popUntilFirst();
        }
    }

private:
    QPointer<OrvelNavigator> m_navigator;
};

LumoApp::LumoApp(AppContainer &container, Screens screens, QWidget *parent)
    : QWidget(parent), m_container(container), m_screens(std::move(screens)),
      m_navigator(new OrvelNavigator(this)), m_systemLocale(QLocale::system()) {
    setObjectName(QStringLiteral("lumo-app"));
    setWindowTitle(QStringLiteral("Orvel VPN"));
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(m_navigator);
    m_adapter = std::make_unique<NavigatorAdapter>(m_navigator);
    m_container.navigatorKey().attach(m_adapter.get());

    // The loading screen is the first frame. Everything else (the update service with its TLS
    // set-up, the overlay, the tray bridge, the protected-store read, the fonts) starts on the
    // turn after it has been painted; a root that is never shown starts after a short wait.
    _rebuild();
    m_homeWidget->installEventFilter(this);
    QTimer::singleShot(kUnshownStartDelay, this, &LumoApp::_start);
}

bool LumoApp::eventFilter(QObject *watched, QEvent *event) {
    if (!m_started && event->type() == QEvent::Paint && watched == m_homeWidget.data()) {
        watched->removeEventFilter(this);
        QTimer::singleShot(0, this, &LumoApp::_start);
    }
    return QWidget::eventFilter(watched, event);
}

void LumoApp::_start() {
    if (m_started) {
        return;
    }
    m_started = true;
    if (m_homeWidget) {
        m_homeWidget->removeEventFilter(this);
    }
    if (m_screens.afterFirstFrame) {
        m_screens.afterFirstFrame();
    }
    // Both exist from the first frame for the life of the application.
    m_container.appUpdateService();
    m_container.windowsTrayService();
    if (m_screens.installTray) {
        m_screens.installTray(m_container, *this);
    }
    // The connect options: the connect at launch waits for access and the server list.
    m_container.autoConnect();
    if (m_screens.installOverlay) {
        m_screens.installOverlay(m_container, *m_navigator);
    }

    AuthController &auth = m_container.authController();
    connect(
        &auth, &AuthController::stateChanged, this,
        [this](const AuthState &previous, const AuthState &next) { _onAuthState(previous, next); });
    connect(&m_container.preferencesController(), &PreferencesController::stateChanged, this,
            [this](const PreferencesState &, const PreferencesState &) { _applyLanguage(); });

    m_language = languageCode();
    m_navigator->setLanguage(m_language);
    _rebuild();
    startDetached(_waitForGates(), "root readiness gates");
}

LumoApp::~LumoApp() {
    m_container.navigatorKey().detach(m_adapter.get());
}

QCoro::Task<> LumoApp::_waitForGates() {
    QPointer<LumoApp> self(this);
    Completion<> preferences = m_container.preferencesReady();
    Completion<> auth = m_container.authReady();
    try {
        co_await preferences;
    } catch (...) {
        if (self) {
            self->m_preferencesError = describeError(std::current_exception());
        }
    }
    if (!self) {
        co_return;
    }
    m_preferencesDone = true;
    m_language = languageCode();
    m_navigator->setLanguage(m_language);
    _rebuild();
    try {
        co_await auth;
    } catch (...) {
        // The access gate does not fail; if it ever did, loading stays.
        co_return;
    }
    if (!self) {
        co_return;
    }
    m_authReady = true;
    _rebuild();
}

LumoApp::Home LumoApp::_chooseHome() const {
    // Nothing but loading until both gates are through, even a preference failure.
    if (!m_authReady || !m_preferencesDone) {
        return Home::loading;
    }
    if (m_preferencesError) {
        return Home::preferencesError;
    }
    const AuthController &auth = m_container.authController();
    const AuthState &state = auth.state();
    if (state.isAuthenticated()) {
        return Home::shell;
    }
    if (state.isError() && !auth.session() && auth.pendingToken()) {
        return Home::sessionRetry;
    }
    return Home::login;
}

QWidget *LumoApp::_buildHome(Home home) {
    switch (home) {
    case Home::loading:
        // Touches no controller: it is the first frame, shown before any of them starts.
        return new LoadingScreen(m_language);
    case Home::preferencesError:
        return preferencesErrorScreen(m_language, m_preferencesError.value_or(QString()));
    case Home::login: {
        AuthController &auth = m_container.authController();
        return new OrvelDesktopLogin(
            OrvelDesktopLogin::forControllers(&auth, &m_container.preferencesController()),
            auth.state(), m_language);
    }
    case Home::sessionRetry:
        return new SessionRetryScreen(
            SessionRetryScreen::forController(&m_container.authController()), m_language);
    case Home::shell: {
        OrvelDesktopShell::Pages pages;
        AppContainer *container = &m_container;
        if (m_screens.connection) {
            auto build = m_screens.connection;
            pages.connection = [build, container] { return build(*container); };
        }
        if (m_screens.settings) {
            auto build = m_screens.settings;
            pages.settings = [build, container](std::function<void()> openRouting) {
                return build(*container, std::move(openRouting));
            };
        }
        if (m_screens.routing) {
            auto build = m_screens.routing;
            pages.routing = [build, container] { return build(*container); };
        }
        return new OrvelDesktopShell(pages, m_language, m_screens.shellOptions);
    }
    }
    return new LoadingScreen(m_language);
}

void LumoApp::_rebuild() {
    const Home next = _chooseHome();
    if (m_homeWidget && next == m_home) {
        // Same home: it follows the new state in place (a refreshed session keeps the shell).
        if (auto *login = qobject_cast<OrvelDesktopLogin *>(m_homeWidget.data())) {
            login->setAuthState(m_container.authController().state());
        } else if (auto *loading = dynamic_cast<LoadingScreen *>(m_homeWidget.data())) {
            // The stored language is known once the preferences are read.
            loading->setLanguage(m_language);
        }
        return;
    }
    m_home = next;
    QWidget *widget = _buildHome(next);
    m_homeWidget = widget;
    // The navigator takes ownership and disposes of the old home.
    m_navigator->setHome(widget);
}

QWidget *LumoApp::homeWidget() const {
    return m_homeWidget;
}

void LumoApp::_onAuthState(const AuthState &previous, const AuthState &next) {
    if (previous.isAuthenticated() && !next.isAuthenticated()) {
        // After the frame: close every dialog, sheet and page above the home.
        QPointer<LumoApp> self(this);
        QTimer::singleShot(0, this, [self] {
            if (self) {
                self->m_container.navigatorKey().popUntilFirst();
            }
        });
    }
    if (m_authReady) {
        _rebuild();
    }
}

QString LumoApp::resolveLocale(const std::optional<QString> &stored, const QLocale &system) {
    if (stored && !stored->isEmpty()) {
        return *stored;
    }
    const QString language =
        DesktopStrings::canonicalLanguageCode(system.name().section(QLatin1Char('_'), 0, 0));
    if (language == u"ru") {
        return QStringLiteral("ru");
    }
    return QStringLiteral("en");
}

QString LumoApp::languageCode() const {
    return resolveLocale(m_container.preferencesController().state().localeCode, m_systemLocale);
}

void LumoApp::setSystemLocale(const QLocale &locale) {
    m_systemLocale = locale;
    _applyLanguage();
}

void LumoApp::_applyLanguage() {
    const QString language = languageCode();
    if (language == m_language) {
        return;
    }
    m_language = language;
    m_navigator->setLanguage(language);
    if (auto *loading = dynamic_cast<LoadingScreen *>(m_homeWidget.data())) {
        loading->setLanguage(language);
    } else if (auto *login = qobject_cast<OrvelDesktopLogin *>(m_homeWidget.data())) {
        login->setLanguage(language);
    } else if (auto *shell = qobject_cast<OrvelDesktopShell *>(m_homeWidget.data())) {
        shell->setLanguage(language);
    } else if (auto *retry = qobject_cast<SessionRetryScreen *>(m_homeWidget.data())) {
        retry->setLanguage(language);
    }
}

} // namespace orvel
