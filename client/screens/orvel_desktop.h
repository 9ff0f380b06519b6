#pragma once

// The signed-in main screen: the connection, settings and routing pages, one at a time, under a
// slim top bar with the only navigation controls (connection → settings → routing and back).

#include "client/screens/desktop_strings.h"

#include <QPointer>
#include <QWidget>

#include <functional>
#include <optional>

class QParallelAnimationGroup;

namespace orvel {

class OrvelBackdrop;
class OrvelButton;

struct OrvelShellTimings {
    int enterMs = 220;
    int exitMs = 160;
};

class OrvelDesktopShell : public QWidget {
    Q_OBJECT
public:
    enum Page { connectionPage = 0, settingsPage = 1, routingPage = 2 };

    // Each page is built afresh whenever it is entered. A missing builder shows an empty page.
    struct Pages {
        std::function<QWidget *()> connection;
        // Given the operation that opens the routing page.
        std::function<QWidget *(std::function<void()> openRouting)> settings;
        std::function<QWidget *()> routing;
    };

    struct Options {
        // True: page changes are immediate. Unset: follow the system's animation setting.
        std::optional<bool> reducedMotion;
        OrvelShellTimings timings;
    };

    OrvelDesktopShell(Pages pages, QString languageCode, Options options,
                      QWidget *parent = nullptr);
    OrvelDesktopShell(Pages pages, QString languageCode, QWidget *parent = nullptr)
        : OrvelDesktopShell(std::move(pages), std::move(languageCode), Options{}, parent) {}

    // Whether the system asks for reduced motion (its general UI animations are off).
    static bool systemReducesMotion();

    int index() const { return m_index; }
    QWidget *currentPage() const { return m_page; }
    // The page being left while a change animates, or null.
    QWidget *leavingPage() const { return m_leaving; }
    bool animating() const;
    bool reducedMotion() const { return m_reducedMotion; }

    static int backTarget(int index) {
        return index == routingPage ? settingsPage : connectionPage;
    }

    // Takes the focus away, then shows page `index`.
    void navigate(int index);
    // A back request: true when the shell went back (index 1 or 2), false on the first page,
    // where the request belongs to whoever holds the shell.
    bool handleBack();

    void setLanguage(const QString &languageCode);

signals:
    void indexChanged(int index);

protected:
    void resizeEvent(QResizeEvent *event) override;
    void showEvent(QShowEvent *event) override;
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    QWidget *_build(int index);
    void _retranslate();
    void _layoutPages();
    void _finishChange();

    Pages m_pages;
    DesktopStrings m_strings;
    Options m_options;
    bool m_reducedMotion;
    int m_index = 0;
    bool m_backHandlerAdded = false;

    QWidget *m_topBar;
    OrvelButton *m_back;
    OrvelButton *m_settings;
    QWidget *m_area;
    OrvelBackdrop *m_backdrop;
    QPointer<QWidget> m_page;
    QPointer<QWidget> m_leaving;
    QPointer<QParallelAnimationGroup> m_animation;
};

} // namespace orvel
