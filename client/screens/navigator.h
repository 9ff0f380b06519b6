#pragma once

// The in-window route stack: the home page at the bottom, then pushed pages, dialogs and
// bottom sheets, all drawn inside the one window; one overlay slot above every route (the
// update overlay) and a snack bar at the bottom of the window.

#include "client/core/async.h"

#include <QPointer>
#include <QString>
#include <QTimer>
#include <QVariant>
#include <QWidget>

#include <chrono>
#include <functional>
#include <optional>
#include <vector>

class QLabel;

namespace orvel {

class OrvelFocusRing;

enum class OrvelRouteKind {
    // Fills the navigator, opaque.
    page,
    // Centred over a dimming barrier; a tap on the barrier dismisses it.
    dialog,
    // Anchored to the bottom over a dimming barrier; a tap on the barrier dismisses it.
    sheet,
};

struct OrvelNavigatorTimings {
    std::chrono::milliseconds snackBarDuration{4000};
};

enum class OrvelSnackBarKind { plain, error };

// The first (or last) control inside `root` that Tab stops at (enabled, shown, taking the
// keyboard by Tab), in focus-chain order; null when there is none.
QWidget *orvelTabStop(QWidget *root, bool first = true);
// The next (or previous) Tab stop inside `root` after `from`, wrapping around.
QWidget *orvelNextTabStop(QWidget *root, QWidget *from, bool next);

class OrvelNavigator : public QWidget {
    Q_OBJECT
public:
    explicit OrvelNavigator(QWidget *parent = nullptr, OrvelNavigatorTimings timings = {});
    ~OrvelNavigator() override;

    // The navigator that shows `widget`, or null.
    static OrvelNavigator *of(const QWidget *widget);

    // Replaces the first route (the home screen); the routes above it stay.
    void setHome(QWidget *home);
    QWidget *home() const;

    // Takes ownership of `content`. The completion gets the value given to pop(), or an
    // invalid QVariant when the route is removed otherwise (popUntilFirst, a barrier tap).
    Completion<QVariant> push(QWidget *content, OrvelRouteKind kind = OrvelRouteKind::page);
    // Removes the topmost route above the first; false when only the first one is left.
    bool pop(QVariant result = {});
    // Removes the route that holds `content` (anywhere in the stack above the first).
    bool remove(QWidget *content, QVariant result = {});
    // Removes every route above the first.
    void popUntilFirst();

    // Number of routes, the first included (0 without a home).
    int depth() const { return int(m_routes.size()); }
    // The content widget of route `index` (0 is the home).
    QWidget *routeAt(int index) const;
    QWidget *top() const;
    OrvelRouteKind kindAt(int index) const;

    // The overlay slot: drawn above every route and above the snack bar; transparent to the
    // pointer wherever the overlay widget itself does not take it.
    void setOverlay(QWidget *overlay);
    QWidget *overlay() const { return m_overlay; }

    // A back request (Escape, Alt+Left, the back key or mouse button, wherever the focus is):
    // the topmost handler that accepts it wins; otherwise the top route above the first is
    // popped. True when it was handled.
    bool handleBack();
    // Registers a handler for back requests while `owner` lives and is shown; it returns
    // true when it handled the request.
    void addBackHandler(QWidget *owner, std::function<bool()> handler);

    // A transient message at the bottom of the window; a new one replaces the current one. It
    // has a close button, its text can be selected, and words with a "/" in them (addresses)
    // are never broken across lines.
    void showSnackBar(const QString &text, OrvelSnackBarKind kind = OrvelSnackBarKind::plain,
                      std::optional<std::chrono::milliseconds> duration = std::nullopt);
    // The message shown, or the empty text.
    QString snackBarText() const;
    OrvelSnackBarKind snackBarKind() const { return m_snackBarKind; }
    // Null until the first snack bar is shown.
    QWidget *snackBar() const { return m_snackBar; }
    void hideSnackBar();

    // The language of the navigator's own controls (the snack bar's close button).
    void setLanguage(const QString &languageCode);

    // The keyboard focus ring drawn around the focused control.
    OrvelFocusRing *focusRing() const { return m_focusRing; }

signals:
    void routesChanged();

protected:
    void resizeEvent(QResizeEvent *event) override;
    void keyPressEvent(QKeyEvent *event) override;
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    struct Route {
        QPointer<QWidget> frame;   // the route's own layer, child of the navigator
        QPointer<QWidget> content; // what was pushed
        OrvelRouteKind kind;
        Completion<QVariant> result;
        // The control that had the focus when the route was pushed; it gets it back.
        QPointer<QWidget> opener = {};
    };
    struct BackHandler {
        QPointer<QWidget> owner;
        std::function<bool()> handler;
    };

    QWidget *_wrap(QWidget *content, OrvelRouteKind kind);
    void _removeAt(std::size_t index, QVariant result);
    void _layout();
    void _stack();
    void _layoutSnackBar();
    void _buildSnackBar();
    // Only the top route (or the shown overlay) takes input; every layer below is disabled,
    // so neither Tab, the pointer nor a screen reader reaches it.
    void _updateReachability();
    void _restoreFocus(const QPointer<QWidget> &opener);
    // The first (or last) control of the topmost layer that takes the keyboard, or null.
    QWidget *_edgeControl(bool first) const;
    bool _isBackRequest(QEvent *event) const;

    OrvelNavigatorTimings m_timings;
    std::vector<Route> m_routes;
    std::vector<BackHandler> m_backHandlers;
    QPointer<QWidget> m_overlay;
    QWidget *m_snackBar = nullptr;
    QLabel *m_snackBarLabel = nullptr;
    QWidget *m_snackBarClose = nullptr;
    OrvelSnackBarKind m_snackBarKind = OrvelSnackBarKind::plain;
    QString m_snackBarText;
    QString m_language = QStringLiteral("en");
    QTimer m_snackBarTimer;
    OrvelFocusRing *m_focusRing = nullptr;
    QPointer<QWidget> m_overlayOpener;
};

} // namespace orvel
