#pragma once

// The update announcement: a card over a dimmed full-window backdrop with the versions, the
// message and change list, the download progress or installation, failures, and the buttons to
// start the update or put it off. It sits in the navigator's overlay slot, above every screen
// and dialog, and blocks what is below while it is shown.

#include "client/updates/app_update_state.h"

#include <QDateTime>
#include <QLocale>
#include <QString>
#include <QWidget>

#include <functional>

class QBoxLayout;
class QLabel;
class QProgressBar;
class QScrollArea;
class QTimer;

namespace orvel {

class AppUpdateService;
class Clock;
class OrvelButton;
class OrvelNavigator;

// The overlay's own texts; they are not part of the interface string table.
struct UpdateOverlayTexts {
    // "ru" for a Russian locale, otherwise "en".
    static QString languageFor(const QLocale &locale);

    static QString title(const QString &language, const AppUpdateInfo &info);
    static QString message(const QString &language, const AppUpdateInfo &info);
    static QString currentVersion(const QString &language, const QString &version);
    static QString newVersion(const QString &language, const QString &version);
    static QString changelogHeading(const QString &language);
    static QString error(const QString &language, const QString &key);
    static QString installing(const QString &language);
    static QString update(const QString &language);
    static QString later(const QString &language);

    // The integer part of `progress` x 100, kept within 0..100.
    static int percent(double progress);
    static QString downloading(const QString &language, double progress);
    // "12.0 / 50.0 МБ": both amounts in units of 1048576 bytes with one decimal.
    static QString sizes(qint64 downloadedBytes, qint64 totalBytes);
};

class MandatoryUpdateOverlay : public QWidget {
    Q_OBJECT
public:
    struct Actions {
        // Starts the shown update.
        std::function<void()> startUpdate;
        // Puts the shown update of this version off.
        std::function<void(const QString &version)> dismissUpdate;
    };

    // `clock` (kept, not owned) decides whether a put-off update is due again; none means the
    // system clock.
    MandatoryUpdateOverlay(AppUpdateState state, Actions actions, QString language,
                           QWidget *parent = nullptr, const Clock *clock = nullptr);
    ~MandatoryUpdateOverlay() override;

    // Follows `service`: its state changes, and its start and put-off operations. The service
    // must outlive the overlay or be disposed of first; a destroyed service is ignored.
    static MandatoryUpdateOverlay *forService(AppUpdateService &service, QString language,
                                              QWidget *parent = nullptr,
                                              const Clock *clock = nullptr);

    const AppUpdateState &state() const { return m_state; }
    // Replaces the observed state and rebuilds what the card shows.
    void setState(AppUpdateState state);
    QString language() const { return m_language; }
    void setLanguage(QString language);

    // Whether there is an update to show (the overlay is visible in its parent).
    bool isShowing() const { return m_showing; }

    // A back request while shown: handled as "Later" and never passed to the screens below.
    // False when nothing is shown.
    bool handleBack();

    // Puts the overlay into the navigator's overlay slot.
    void install(OrvelNavigator &navigator);

    // Stays hidden while there is nothing to show, whatever its parent asks.
    void setVisible(bool visible) override;

public slots:
    // Re-evaluates whether a put-off update is due (the state is unchanged).
    void refresh();

protected:
    void paintEvent(QPaintEvent *event) override;
    void keyPressEvent(QKeyEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;
    bool focusNextPrevChild(bool next) override;

private:
    void _build();
    void _apply();
    // Side by side when both versions fit whole, else one above the other.
    void _layoutChips();
    void _later();
    void _update();
    void _claimFocus();
    void _follow(const AppUpdateState &previous, const AppUpdateState &next);

    AppUpdateState m_state;
    Actions m_actions;
    QString m_language;
    const Clock *m_clock;
    bool m_showing = false;
    // Download progress arrives per chunk, hundreds of times a second; the card is redrawn at
    // most once per frame of the display.
    QTimer *m_pace = nullptr;
    bool m_pendingApply = false;

    QScrollArea *m_scroll = nullptr;
    QWidget *m_card = nullptr;
    QLabel *m_title = nullptr;
    QWidget *m_currentChip = nullptr;
    QWidget *m_newChip = nullptr;
    ::QBoxLayout *m_chips = nullptr;
    ::QLabel *m_chipArrow = nullptr;
    QLabel *m_message = nullptr;
    QWidget *m_changelogBox = nullptr;
    QLabel *m_changelogHeading = nullptr;
    QLabel *m_changelogText = nullptr;
    QWidget *m_errorBox = nullptr;
    QLabel *m_errorText = nullptr;
    QWidget *m_downloadArea = nullptr;
    QProgressBar *m_progress = nullptr;
    QLabel *m_downloadLine = nullptr;
    QLabel *m_downloadSizes = nullptr;
    QWidget *m_installArea = nullptr;
    QWidget *m_spinner = nullptr;
    QLabel *m_installLine = nullptr;
    OrvelButton *m_updateButton = nullptr;
    OrvelButton *m_laterButton = nullptr;
};

} // namespace orvel
