#pragma once

// The signed-out home screens: the sign-in screen, the session-retry screen shown when the
// saved session could not be confirmed at start, and the compact language menu.

#include "client/account/auth_state.h"
#include "client/screens/desktop_strings.h"

#include <QCoroTask>
#include <QPointer>
#include <QString>
#include <QUrl>
#include <QWidget>

#include <functional>
#include <optional>

class QLabel;
class QLineEdit;
class QMenu;
class QAction;
class QAbstractButton;
class QScrollArea;
class QVBoxLayout;

namespace orvel {

class AuthController;
class OrvelButton;
class OrvelMark;
class PreferencesController;

// Opens `url` with `opener` after checking that it is an HTTPS address with a host and no user
// information. False when the address is refused, the opener throws or reports failure.
bool orvelOpenLink(const std::function<bool(const QUrl &)> &opener, const QUrl &url);
// Opens a link and, when that fails and `from` still exists, shows the "supportError" message
// bar of the window that holds `from`.
void orvelOpenLinkOrWarn(QWidget *from, const std::function<bool(const QUrl &)> &opener,
                         const QUrl &url, const DesktopStrings &strings);

// The language choice: the empty code (follow the system), "ru", "en".
struct LanguageChoice {
    // The preference as stored; nothing follows the system language.
    std::function<std::optional<QString>()> localeCode;
    std::function<void(std::optional<QString>)> setLocale;
};

// The compact language menu: an icon button opening a pop-up of the three options with the
// current one marked.
class LanguageMenu : public QWidget {
    Q_OBJECT
public:
    explicit LanguageMenu(LanguageChoice choice, QWidget *parent = nullptr);

    void setLanguage(const QString &languageCode);
    // Re-reads the current choice (after the preference changed).
    void refresh();

    OrvelButton *button() const { return m_button; }
    // The pop-up, once it has been opened.
    QMenu *menu() const { return m_menu; }
    void openMenu();

private:
    void _choose(const QString &code);
    void _rebuildMenu();

    LanguageChoice m_choice;
    DesktopStrings m_strings{QStringLiteral("en")};
    OrvelButton *m_button;
    QMenu *m_menu = nullptr;
};

class OrvelDesktopLogin : public QWidget {
    Q_OBJECT
public:
    struct Operations {
        // Signs in; true when access is valid afterwards.
        std::function<QCoro::Task<bool>(QString email, QString password)> login;
        // The access controller's last error key.
        std::function<std::optional<QString>()> lastError;
        // The platform's URL opener (true when the address was opened).
        std::function<bool(const QUrl &)> openUrl;
        QUrl renewalUrl;
        QUrl supportUrl;
        LanguageChoice language;
    };

    // The operations of the real controllers and the build's addresses.
    static Operations forControllers(AuthController *auth, PreferencesController *preferences);

    OrvelDesktopLogin(Operations operations, AuthState state, QString languageCode,
                      QWidget *parent = nullptr);

    // Every published access state rebuilds the screen.
    void setAuthState(const AuthState &state);
    // A language change rebuilds every text.
    void setLanguage(const QString &languageCode);

    bool busy() const { return m_busy; }
    bool passwordHidden() const { return m_passwordHidden; }
    const std::optional<QString> &localError() const { return m_localError; }
    // The key of the message shown above the fields, if any.
    std::optional<QString> stateMessage() const;
    bool renewalWanted() const;

    // Starts a sign-in with the fields' contents (nothing while one runs).
    void submit();
    void togglePasswordHidden();

private:
    static QCoro::Task<> _login(QPointer<OrvelDesktopLogin> self, Operations operations,
                                QString email, QString password);
    void _openSupport();
    void _openRenewal();
    void _setBusy(bool busy);
    void _rebuild();
    void _retranslate();
    void _updateColumnHeight();

protected:
    void resizeEvent(QResizeEvent *event) override;
    void showEvent(QShowEvent *event) override;

public:
    // The button that shows or hides the password; a Tab stop of its own.
    QAbstractButton *passwordVisibilityButton() const { return m_eyeButton; }
    // The field a failed attempt with `errorKey` asks the user to fix.
    QLineEdit *fieldToFix(const QString &errorKey) const;

private:
    void _focusFieldToFix();

    Operations m_operations;
    AuthState m_state;
    bool m_focusedOnShow = false;
    bool m_refocusAfterBusy = false;
    DesktopStrings m_strings;
    bool m_busy = false;
    bool m_passwordHidden = true;
    std::optional<QString> m_localError;

    LanguageMenu *m_languageMenu;
    QScrollArea *m_scroll;
    QWidget *m_column;
    OrvelMark *m_mark;
    QLabel *m_title;
    QLabel *m_stateMessage;
    QLabel *m_emailLabel;
    QLineEdit *m_email;
    QLabel *m_passwordLabel;
    QLineEdit *m_password;
    QAction *m_eye;
    QAbstractButton *m_eyeButton = nullptr;
    QLabel *m_error;
    OrvelButton *m_submit;
    QWidget *m_spinner;
    OrvelButton *m_website;
    OrvelButton *m_support;
};

// Shown while the saved session could not be confirmed for a temporary reason.
class SessionRetryScreen : public QWidget {
    Q_OBJECT
public:
    struct Operations {
        std::function<QCoro::Task<bool>()> refreshAccess;
        std::function<QCoro::Task<bool>()> logout;
    };
    static Operations forController(AuthController *auth);

    SessionRetryScreen(Operations operations, QString languageCode, QWidget *parent = nullptr);

    void setLanguage(const QString &languageCode);
    bool busy() const { return m_busy; }
    // Turns inside the retry button while a retry runs.
    QWidget *retryProgress() const { return m_retrySpinner; }

    void retry();
    void signOut();

private:
    static QCoro::Task<> _retry(QPointer<SessionRetryScreen> self, Operations operations);
    static QCoro::Task<> _logout(QPointer<SessionRetryScreen> self, Operations operations,
                                 DesktopStrings strings);
    void _setBusy(bool busy);
    void _retranslate();

    void showEvent(QShowEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;

    Operations m_operations;
    DesktopStrings m_strings;
    bool m_busy = false;
    QLabel *m_message;
    OrvelButton *m_retry;
    QWidget *m_retrySpinner = nullptr;
    bool m_focusedOnShow = false;
    OrvelButton *m_logout;
};

} // namespace orvel
