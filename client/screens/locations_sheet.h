#pragma once

// The list of server locations as a bottom sheet over the connection page: one row per
// location of the visible list, the selected one highlighted; a tap selects it and, where that
// changes what is connected, reconnects.

#include "client/locations/vpn_servers_controller.h"
#include "client/settings/settings_state.h"
#include "client/tunnel/vless_controller.h"

#include <QFrame>
#include <QLabel>
#include <QPointer>
#include <QString>
#include <QStringList>

#include <QCoroTask>

#include <functional>
#include <optional>

class QLineEdit;
class QScrollArea;
class QVBoxLayout;

namespace orvel {

class FlagCacheService;
class OrvelButton;
class OrvelTapSurface;

// What the connection page and its sheet need of the controllers.
struct ConnectionPageOperations {
    std::function<QCoro::Task<>(QString serverId, SplitTunnelConfig splitTunnel,
                                QStringList dnsServers)>
        connectServer;
    std::function<QCoro::Task<>()> disconnect;
    std::function<QCoro::Task<>(QString serverId)> selectServer;
    // The connection controller's phase at the moment of asking.
    std::function<VlessPhase()> currentPhase;
    // The settings as they are now (split tunnel, DNS, enabled backup routes).
    std::function<SettingsState()> currentSettings;
    // Read at every rebuild.
    std::function<bool()> hasActiveSubscription;
    // Opens the service web site to renew access.
    std::function<void()> openAccessRenewal;
    // Flag images for `CountryFlagImage`; none uses the application's shared cache.
    FlagCacheService *flags = nullptr;
    // Makes the flag of a country code in a square of `size` with rounded corners; none makes
    // a `CountryFlagImage` over `flags`.
    std::function<QWidget *(const QString &code, int size, qreal radius)> makeFlag;
    // Loads the server list again (the sheet's retry after a failed load).
    std::function<QCoro::Task<>()> reloadServers;
    // True while the controller ends a connection only to start it again by itself.
    std::function<bool()> recovering;
    // While connected: the location and the exit address of the connection.
    std::function<std::optional<VlessConnectionDetails>()> connectionDetails;
    // A connection failure that arrived while no connection page showed it, taken once.
    std::function<std::optional<QString>()> takeUnshownError;
    // Tells that a failure was shown.
    std::function<void(const QString &key)> errorShown;

    QWidget *flag(const QString &code, int size, qreal radius) const;
};

// One line of text, cut with an ellipsis when it does not fit.
class OrvelElidedLabel : public QLabel {
    Q_OBJECT
public:
    explicit OrvelElidedLabel(QWidget *parent = nullptr);
    void setFullText(const QString &text);
    const QString &fullText() const { return m_full; }
    QSize minimumSizeHint() const override;

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    QString m_full;
};

// Small line glyphs of the connection page, drawn in one colour.
class OrvelGlyph : public QWidget {
    Q_OBJECT
public:
    enum class Kind { globe, chevron, check, circle, error, close };
    OrvelGlyph(Kind kind, int px, QColor color, QWidget *parent = nullptr);
    Kind kind() const { return m_kind; }
    QSize sizeHint() const override { return {m_px, m_px}; }

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    Kind m_kind;
    int m_px;
    QColor m_color;
};

// A busy indicator: an arc turning while the widget is shown.
class OrvelSpinner : public QWidget {
    Q_OBJECT
public:
    explicit OrvelSpinner(int diameter, QWidget *parent = nullptr);
    QSize sizeHint() const override { return {m_diameter, m_diameter}; }

protected:
    void paintEvent(QPaintEvent *event) override;
    void showEvent(QShowEvent *event) override;
    void hideEvent(QHideEvent *event) override;
    void timerEvent(QTimerEvent *event) override;

private:
    int m_diameter;
    int m_timer = 0;
    int m_angle = 0;
};

class LocationsSheet : public QFrame {
    Q_OBJECT
public:
    static constexpr qreal kHeightFactor = 0.78;
    static constexpr int kRowSpacing = 8;
    // The search field shows when the list holds more locations than this.
    static constexpr int kSearchThreshold = 8;

    enum class Body { loading, empty, list };

    LocationsSheet(ConnectionPageOperations operations, VpnServersState visible,
                   VlessConnection connection, QString languageCode, QWidget *parent = nullptr);

    // Rebuilds the body.
    void setServers(VpnServersState visible);
    void setConnection(VlessConnection connection);
    void setLanguage(const QString &languageCode);

    // How the sheet goes away (set by whoever shows it); without it the sheet deletes itself.
    void setDismiss(std::function<void()> dismiss) { m_dismiss = std::move(dismiss); }
    void dismiss();

    Body body() const { return m_body; }
    // One tap surface per row, in list order.
    QList<OrvelTapSurface *> rows() const;
    OrvelButton *closeButton() const { return m_close; }
    // The text shown when there are no servers.
    QString emptyText() const;
    // The search field (shown only above kSearchThreshold locations).
    QLineEdit *searchField() const { return m_search; }
    // The retry button of a failed load, or none.
    OrvelButton *retryButton() const { return m_retry; }
    // True when the location is found by the query in this language: its shown name or a
    // name of its country, ignoring case (and "ё" against "е").
    static bool matchesQuery(const VpnServerItem &server, const QString &query,
                             const QString &languageCode);

    // Selects the server and reconnects where the tap asks for it.
    void tapServer(const QString &serverId);

    // Always 78 % of the host's height, whatever the body holds.
    QSize sizeHint() const override;
    bool hasHeightForWidth() const override { return false; }

protected:
    void showEvent(QShowEvent *event) override;
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    static QCoro::Task<> _tap(QPointer<LocationsSheet> sheet, ConnectionPageOperations operations,
                              QString serverId, bool wasActive, std::optional<QString> selectedId);
    void _rebuild();
    void _retranslate();
    QWidget *_row(const VpnServerItem &server, bool selected);
    QWidget *_retryButton(const QString &why, QWidget *parent);
    // Empties the search field when it holds text; true when it did.
    bool _clearSearch();

    ConnectionPageOperations m_ops;
    VpnServersState m_servers;
    VlessConnection m_connection;
    QString m_language;
    std::function<void()> m_dismiss;
    Body m_body = Body::loading;
    // As observed at the last build: what a tap compares against.
    bool m_builtActive = false;
    std::optional<QString> m_builtSelectedId;

    QLabel *m_title;
    OrvelButton *m_close;
    QVBoxLayout *m_bodyLayout;
    QWidget *m_bodyContent = nullptr;
    QLabel *m_emptyLabel = nullptr;
    QList<OrvelTapSurface *> m_rows;
    QLineEdit *m_search = nullptr;
    OrvelButton *m_retry = nullptr;
    bool m_backHandled = false;
};

// The name a location is shown by: its country name, else its country code, else its id.
QString locationDisplayName(const VpnServerItem &server);

} // namespace orvel
