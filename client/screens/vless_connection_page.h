#pragma once

// The main page of the signed-in shell: the power button, the connection status under it, the
// subscription banner and the location card that opens the locations sheet. Every failed
// connect shows as a transient message.

#include "client/core/clock.h"
#include "client/screens/desktop_strings.h"
#include "client/screens/locations_sheet.h"

#include <QAbstractButton>
#include <QDateTime>
#include <QLabel>
#include <QPointer>
#include <QTimer>
#include <QVariantAnimation>
#include <QWidget>

#include <chrono>

class QFrame;
class QHBoxLayout;

namespace orvel {

class OrvelFeedbackAnimator;
class OrvelTapSurface;

struct ConnectionPageTimings {
    std::chrono::milliseconds errorMessageDuration{8000};
    std::chrono::milliseconds timerTick{1000};
};

// Elapsed time since `connectedAt` as minutes (at least two digits) and seconds: no hours
// field, clamped to 0..100 days.
QString formatConnectionElapsed(const QDateTime &connectedAt, const QDateTime &now);

// The running time of the connection, redrawn every tick while it is shown.
class ConnectionTimer : public QLabel {
    Q_OBJECT
public:
    ConnectionTimer(const Clock &clock, std::chrono::milliseconds tick, QWidget *parent = nullptr);

    void setConnectedAt(std::optional<QDateTime> connectedAt);
    bool ticking() const { return m_ticker.isActive(); }
    // Redraws from the clock now.
    void refresh();

protected:
    void showEvent(QShowEvent *event) override;
    void hideEvent(QHideEvent *event) override;

private:
    const Clock &m_clock;
    std::optional<QDateTime> m_connectedAt;
    QTimer m_ticker;
};

// The round power button: accent with a glow when connected, neutral when it can connect,
// dimmed without a subscription, with a turning ring while busy.
class OrvelPowerButton : public QAbstractButton {
    Q_OBJECT
public:
    enum class Look { neutral, connected, dimmed };

    static constexpr int kDiameter = 112;
    static constexpr int kRingDiameter = 140;
    static constexpr int kBoxSize = 200;

    explicit OrvelPowerButton(QWidget *parent = nullptr);

    void setLook(Look look);
    Look look() const { return m_look; }
    void setBusy(bool busy);
    bool busy() const { return m_busy; }
    void setCaption(const QString &caption);
    QString caption() const { return m_caption; }

    QSize sizeHint() const override { return {kBoxSize, kBoxSize}; }
    bool hitButton(const QPoint &pos) const override;

protected:
    void paintEvent(QPaintEvent *event) override;
    // Enter and Return press it, as Space does.
    void keyPressEvent(QKeyEvent *event) override;

private:
    Look m_look = Look::neutral;
    bool m_busy = false;
    QString m_caption;
    OrvelFeedbackAnimator *m_feedback;
    QVariantAnimation m_spin;
};

class OrvelConnectionPage : public QWidget {
    Q_OBJECT
public:
    OrvelConnectionPage(ConnectionPageOperations operations, VlessConnection connection,
                        VpnServersState servers, const Clock &clock, QString languageCode,
                        ConnectionPageTimings timings = {}, QWidget *parent = nullptr);
    ~OrvelConnectionPage() override;

    // A new connection state: rebuilds, and shows the state's error when it is a new one.
    void setConnection(const VlessConnection &connection);
    // The full server list; the page shows its visible view while idle.
    void setServers(const VpnServersState &servers);
    void setLanguage(const QString &languageCode);
    // Re-reads the subscription and the settings.
    void rebuild();

    // The list the page shows: the visible view while idle, the full list otherwise.
    VpnServersState shownList() const;
    std::optional<VpnServerItem> shownServer() const;
    bool subscribed() const { return m_subscribed; }

    void pressPower();
    void openLocations();
    LocationsSheet *sheet() const { return m_sheet; }

    // The message shown, or the empty text.
    QString errorMessage() const;
    QWidget *errorBox() const { return m_error; }
    // True between an automatic end of the connection and its new start.
    bool reconnecting() const { return m_reconnecting; }

    // What is shown of the connection while connected: the panel, and the value texts of
    // its rows ("location", "route", "exitAddress"; a row that is hidden has none).
    QWidget *detailsPanel() const { return m_details; }
    QString detailText(const QString &row) const;

    OrvelPowerButton *powerButton() const { return m_power; }
    OrvelTapSurface *locationCard() const { return m_card; }
    ConnectionTimer *timer() const { return m_timer; }

protected:
    void resizeEvent(QResizeEvent *event) override;

private:
    static QCoro::Task<> _connectShown(QPointer<OrvelConnectionPage> page,
                                       ConnectionPageOperations operations, VpnServerItem server,
                                       bool select);
    void _showError(const QString &key);
    void _updateDetails(bool connected);
    void _hideError();
    void _placeError();

    ConnectionPageOperations m_ops;
    VlessConnection m_connection;
    VpnServersState m_servers;
    SettingsState m_settings;
    const Clock &m_clock;
    DesktopStrings m_strings;
    ConnectionPageTimings m_timings;
    bool m_subscribed = false;

    OrvelPowerButton *m_power;
    QWidget *m_statusLine;
    QLabel *m_connecting;
    ConnectionTimer *m_timer;
    QFrame *m_details;
    struct DetailRow {
        QLabel *caption;
        OrvelElidedLabel *value;
    };
    DetailRow m_detailLocation;
    DetailRow m_detailRoute;
    DetailRow m_detailExit;
    QWidget *m_banner;
    QLabel *m_bannerTitle;
    QLabel *m_bannerSubtitle;
    QAbstractButton *m_renew;
    OrvelTapSurface *m_card;
    QHBoxLayout *m_cardRow;
    QPointer<QWidget> m_cardFlag;
    QString m_cardFlagCode;
    QWidget *m_cardGlobe;
    OrvelElidedLabel *m_cardText;
    QFrame *m_error;
    QLabel *m_errorText;
    QAbstractButton *m_errorClose;
    std::optional<QString> m_errorKey;
    bool m_reconnecting = false;
    // When the session began: kept across an automatic reconnect.
    std::optional<QDateTime> m_sessionStart;
    QTimer m_errorTimer;
    QPointer<LocationsSheet> m_sheet;
    QPointer<QWidget> m_sheetOverlay;
};

} // namespace orvel
