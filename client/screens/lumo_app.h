#pragma once

// The root of the screen tree: waits for the access and preference gates, then shows the
// sign-in screens or the desktop shell by the access state, with the update overlay above every
// route, and closes whatever was open above the home when the user stops being signed in.

#include "client/app/app_container.h"
#include "client/screens/orvel_desktop.h"

#include <QLocale>
#include <QPointer>
#include <QWidget>

#include <functional>
#include <optional>

namespace orvel {

class OrvelNavigator;

class LumoApp : public QWidget {
    Q_OBJECT
public:
    // Builders of what comes from other screens; each gets the container. Unset pages show
    // the shell's placeholder; an unset overlay leaves the slot empty.
    struct Screens {
        std::function<QWidget *(AppContainer &)> connection;
        std::function<QWidget *(AppContainer &, std::function<void()> openRouting)> settings;
        std::function<QWidget *(AppContainer &)> routing;
        // Puts the update overlay into the navigator's slot above every route.
        std::function<void(AppContainer &, OrvelNavigator &)> installOverlay;
        // Runs right after the first frame, before anything else starts (the fonts).
        std::function<void()> afterFirstFrame;
        // Starts the library's side of the tray menu and notifications, once, after the first
        // frame; the root owns what it makes.
        std::function<void(AppContainer &, QWidget &root)> installTray;
        OrvelDesktopShell::Options shellOptions;
    };

    enum class Home { loading, preferencesError, login, sessionRetry, shell };

    LumoApp(AppContainer &container, Screens screens, QWidget *parent = nullptr);
    ~LumoApp() override;

    Home home() const { return m_home; }
    QWidget *homeWidget() const;
    OrvelNavigator *navigator() const { return m_navigator; }
    // The interface language in use: the stored choice, else the system's resolved.
    QString languageCode() const;

    // The system locale's language if supported ("en", "ru"), else English.
    static QString resolveLocale(const std::optional<QString> &stored, const QLocale &system);

    // For tests: the locale the system reports.
    void setSystemLocale(const QLocale &locale);

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    class NavigatorAdapter;

    void _start();
    QCoro::Task<> _waitForGates();
    void _rebuild();
    Home _chooseHome() const;
    QWidget *_buildHome(Home home);
    void _onAuthState(const AuthState &previous, const AuthState &next);
    void _applyLanguage();

    AppContainer &m_container;
    Screens m_screens;
    OrvelNavigator *m_navigator;
    std::unique_ptr<NavigatorAdapter> m_adapter;
    Home m_home = Home::loading;
    QPointer<QWidget> m_homeWidget;
    bool m_authReady = false;
    bool m_preferencesDone = false;
    std::optional<QString> m_preferencesError;
    QLocale m_systemLocale;
    QString m_language;
    bool m_started = false;
};

} // namespace orvel
