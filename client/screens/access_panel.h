#pragma once

// The account side of the settings page: the access panel (e-mail and days left), the devices
// button and the devices dialog it opens, and the yes/no confirmation dialog.

#include "client/account/access_session.h"
#include "client/screens/desktop_strings.h"
#include "client/screens/orvel_widgets.h"

#include <QCoroTask>
#include <QFrame>
#include <QList>
#include <QPointer>
#include <QString>
#include <QUrl>
#include <QWidget>

#include <functional>
#include <optional>

class QLabel;
class QStackedWidget;
class QVBoxLayout;

namespace orvel {

class AuthController;

// What the account screens read and do.
struct AccountOperations {
    // The accepted session, or nothing.
    std::function<std::optional<AccessSession>()> session;
    std::function<int()> remainingDays;
    std::function<QCoro::Task<QList<AccessDevice>>()> devices;
    std::function<QCoro::Task<>(QString deviceId)> revokeDevice;
    // The platform's URL opener (true when the address was opened).
    std::function<bool(const QUrl &)> openUrl;
    QUrl renewalUrl;

    // The operations of the real controller, the desktop URL opener and the build's address.
    static AccountOperations forController(AuthController *auth);
};

// The error key shown for a failed account request.
QString accountFailureKey(std::exception_ptr error);
// "Mar 5, 14:07" / "5 мар., 14:07": the last-seen line in local time.
QString lastSeenText(const QDateTime &utc, const QString &languageCode);

// A modal yes/no question. Pushed as a dialog; closes with true or false.
class ConfirmDialog : public QFrame {
    Q_OBJECT
public:
    ConfirmDialog(const QString &title, const QString &content, const QString &no,
                  const QString &yes, QWidget *parent = nullptr);
    OrvelButton *noButton() const { return m_no; }
    OrvelButton *yesButton() const { return m_yes; }

private:
    OrvelButton *m_no;
    OrvelButton *m_yes;
};

// Asks on the navigator that shows `from`; false when it is dismissed or `from` has gone.
QCoro::Task<bool> orvelConfirm(QPointer<QWidget> from, QString title, QString content, QString no,
                               QString yes);

class OrvelAccessPanel : public OrvelPanel {
    Q_OBJECT
public:
    OrvelAccessPanel(AccountOperations operations, QString languageCode, QWidget *parent = nullptr);

    // Re-reads the session (after every published access state).
    void refresh();
    void setLanguage(const QString &languageCode);

    QString emailText() const;
    QString daysText() const;
    OrvelButton *renewButton() const { return m_renew; }

private:
    AccountOperations m_operations;
    DesktopStrings m_strings;
    OrvelClampedLabel *m_email;
    QLabel *m_days;
    OrvelButton *m_renew;
};

class OrvelDevicesButton : public OrvelTapSurface {
    Q_OBJECT
public:
    OrvelDevicesButton(AccountOperations operations, QString languageCode,
                       QWidget *parent = nullptr);

    void refresh();
    void setLanguage(const QString &languageCode);
    QString countText() const;
    // Opens the devices dialog on the window's navigator.
    void openDialog();

private:
    AccountOperations m_operations;
    DesktopStrings m_strings;
    QLabel *m_title;
    QLabel *m_count;
};

class DevicesDialog : public QFrame {
    Q_OBJECT
public:
    enum class Phase { loading, failed, loaded };

    DevicesDialog(AccountOperations operations, QString languageCode, QWidget *parent = nullptr);

    Phase phase() const { return m_phase; }
    bool busy() const { return m_busy; }
    const QList<AccessDevice> &devices() const { return m_devices; }
    QString failureText() const;
    QString countText() const;
    OrvelButton *refreshButton() const { return m_refresh; }
    OrvelButton *closeButton() const { return m_close; }
    // The remove button of a device's row, or null.
    OrvelButton *removeButton(const QString &deviceId) const;
    // The whole name line of a device's row (before it is cut to fit), or the empty text.
    QString rowTitle(const QString &deviceId) const;
    QString rowSubtitle(const QString &deviceId) const;

    void reload();
    void remove(const AccessDevice &device);

    QSize sizeHint() const override;

private:
    static QCoro::Task<> _load(QPointer<DevicesDialog> self,
                               std::function<QCoro::Task<QList<AccessDevice>>()> devices,
                               quint64 generation);
    static QCoro::Task<> _remove(QPointer<DevicesDialog> self, AccessDevice device);
    void _setBusy(bool busy);
    void _show();

    AccountOperations m_operations;
    DesktopStrings m_strings;
    Phase m_phase = Phase::loading;
    bool m_busy = false;
    quint64 m_generation = 0;
    QList<AccessDevice> m_devices;
    QString m_failureKey;
    QString m_thisDeviceId;
    OrvelButton *m_refresh;
    OrvelButton *m_close;
    QStackedWidget *m_stack;
    QLabel *m_failure;
    QLabel *m_count;
    QWidget *m_list;
    QVBoxLayout *m_listLayout;
};

} // namespace orvel
