/*
 * Keeps a stack of routes inside one widget, with the home page at the bottom and pages, dialogs
 * and sheets pushed over it, plus a snack bar and one overlay slot. A pushed widget is wrapped in
 * a layer that places it, and the caller receives a result that completes when the route goes
 * away. After the stack or the overlay changes, the layers are restacked or re-enabled so that
 * just the top one takes input, and focus moves to the new route or back to the control that
 * opened it. Back requests arrive through an application-wide event filter and go to registered
 * handlers first, then pop the top route.
 */
#include "client/screens/navigator.h"

#include "client/screens/desktop_strings.h"
#include "client/screens/focus_ring.h"
#include "client/screens/orvel_widgets.h"
#include "client/screens/theme.h"

#include <QApplication>
#include <QFrame>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QVBoxLayout>

namespace orvel {

namespace {

// The root itself may count as a stop. A widget with a focus proxy is left out because focusing it
// would send the focus to another widget, possibly one outside the root.
bool isTabStop(QWidget *root, QWidget *w) {
    return w && (w == root || root->isAncestorOf(w)) && (w->focusPolicy() & Qt::TabFocus) &&
           w->isEnabled() && w->isVisible() && !w->focusProxy();
}

} // namespace

// Finds the first or last Tab stop within `root` by walking Qt's focus chain once. Returning the
// first needs no full walk; the last is known only after the whole ring has been seen, so the
// latest match is kept. Null when there is no root or nothing in it can be focused.
QWidget *orvelTabStop(QWidget *root, bool first) {
    if (!root) {
        return nullptr;
    }
    QWidget *found = nullptr;
    QWidget *w = root;
    do {
        if (isTabStop(root, w)) {
            if (first) {
                return w;
            }
            found = w;
        }
        // The focus chain is a ring through the whole window, so the walk also passes widgets
        // outside `root`, which isTabStop rejects, and ends on coming back to the start.
        w = w->nextInFocusChain();
    } while (w && w != root);
    return found;
}

// Steps from `from` to the neighbouring Tab stop inside `root`, wrapping at the ends because the
// chain is a ring. When `from` is null or outside `root`, the search starts at the matching edge:
// the first stop going forward, the last going back.
QWidget *orvelNextTabStop(QWidget *root, QWidget *from, bool next) {
    if (!root) {
        return nullptr;
    }
    if (!from || !(from == root || root->isAncestorOf(from))) {
        return orvelTabStop(root, next);
    }
    QWidget *w = from;
    // The bound ends the walk even if the chain never leads back to `from`.
    for (int guard = 0; guard < 100000; ++guard) {
        w = next ? w->nextInFocusChain() : w->previousInFocusChain();
        if (!w || w == from) {
            // A full circle found no other stop, so the focus stays on `from` if it still
            // qualifies. A dialog with a single button keeps its focus this way.
            return isTabStop(root, from) ? from : nullptr;
        }
        if (isTabStop(root, w)) {
            return w;
        }
    }
    return nullptr;
}

namespace {

// The layer of one route. Pages fill it; dialogs and sheets sit on a dimming barrier that
// dismisses them when tapped outside the content.
class RouteLayer : public QWidget {
public:
    // Takes `content` as a child, so deleting the layer deletes the content with it.
    RouteLayer(QWidget *content, OrvelRouteKind kind, std::function<void()> onBarrierTap,
               QWidget *parent)
        : QWidget(parent), m_content(content), m_kind(kind),
          m_onBarrierTap(std::move(onBarrierTap)) {
        setObjectName(QStringLiteral("orvel-route"));
        content->setParent(this);
        // A page fills its layer with an opaque background that covers the routes below; dialogs
        // and sheets leave them visible through the barrier.
        if (kind == OrvelRouteKind::page) {
            setAutoFillBackground(true);
            QPalette p = palette();
            p.setColor(QPalette::Window, orvelColor(OrvelPalette::pageBackground));
            setPalette(p);
        }
        // Changing a widget's parent hides it, so it has to be shown again.
        content->show();
    }

    // Positions the content by hand, since the layer has no layout of its own. It runs on every
    // resize and whenever the content asks for a new layout.
    void place() {
        const QRect r = rect();
        switch (m_kind) {
        case OrvelRouteKind::page:
            m_content->setGeometry(r);
            break;
        case OrvelRouteKind::dialog: {
            const int margin = 20;
            // The margins win over the 280 minimum. With a hint of 200, a layer 1000 wide gives
            // 280, while a layer 300 wide gives 260.
            const int width =
                std::min(r.width() - 2 * margin, std::max(m_content->sizeHint().width(), 280));
            const int height =
                std::min(r.height() - 2 * margin, m_content->hasHeightForWidth()
                                                      ? m_content->heightForWidth(width)
                                                      : m_content->sizeHint().height());
            // In a layer smaller than the two margins the computed size would be negative, hence
            // the clamp to zero.
            m_content->setGeometry(QRect(0, 0, std::max(width, 0), std::max(height, 0))
                                       .translated(r.center() - QPoint(width / 2, height / 2)));
            break;
        }
        // A sheet spans the full width and rests on the bottom edge, at most nine tenths of the
        // height. In a layer 800 high the cap is 720, and a sheet of 300 starts at y = 500.
        case OrvelRouteKind::sheet: {
            const int height =
                std::min(int(r.height() * 0.9), m_content->hasHeightForWidth()
                                                    ? m_content->heightForWidth(r.width())
                                                    : m_content->sizeHint().height());
            m_content->setGeometry(0, r.height() - height, r.width(), height);
            break;
        }
        }
    }

protected:
    // Tab and Shift+Tab stay inside a dialog or sheet.
    bool focusNextPrevChild(bool next) override {
        if (m_kind == OrvelRouteKind::page) {
            return QWidget::focusNextPrevChild(next);
        }
        if (QWidget *to = orvelNextTabStop(m_content, QApplication::focusWidget(), next)) {
            to->setFocus(next ? Qt::TabFocusReason : Qt::BacktabFocusReason);
        }
        // Reported as handled even when no stop was found, so that Qt does not move the focus to a
        // widget outside the dialog.
        return true;
    }
    void resizeEvent(QResizeEvent *) override { place(); }
    bool event(QEvent *event) override {
        // Posted when the content's size needs change, for example after its text grows; without
        // this a dialog would keep its old size until the window is resized.
        if (event->type() == QEvent::LayoutRequest) {
            place();
        }
        return QWidget::event(event);
    }
    void paintEvent(QPaintEvent *) override {
        if (m_kind != OrvelRouteKind::page) {
            QPainter(this).fillRect(rect(), QColor(0, 0, 0, 138));
        }
    }
    // Accepting the press keeps it from travelling on to the navigator. A tap counts only if press
    // and release both fall outside the content, so a drag that crosses its edge dismisses
    // nothing.
    void mousePressEvent(QMouseEvent *event) override {
        event->accept();
        m_pressOnBarrier = m_kind != OrvelRouteKind::page &&
                           !m_content->geometry().contains(event->position().toPoint());
    }
    void mouseReleaseEvent(QMouseEvent *event) override {
        event->accept();
        const bool tap =
            m_pressOnBarrier && !m_content->geometry().contains(event->position().toPoint());
        // Cleared before the callback, which may remove this very route. The layer survives that
        // call because removal deletes it later.
        m_pressOnBarrier = false;
        if (tap && m_onBarrierTap) {
            m_onBarrierTap();
        }
    }

private:
    QWidget *m_content;
    OrvelRouteKind m_kind;
    std::function<void()> m_onBarrierTap;
    bool m_pressOnBarrier = false;
};

} // namespace

OrvelNavigator::OrvelNavigator(QWidget *parent, OrvelNavigatorTimings timings)
    : QWidget(parent), m_timings(timings) {
    setObjectName(QStringLiteral("orvel-navigator"));
    setFocusPolicy(Qt::NoFocus);

    m_focusRing = new OrvelFocusRing(this);

    m_snackBarTimer.setSingleShot(true);
    connect(&m_snackBarTimer, &QTimer::timeout, this, &OrvelNavigator::hideSnackBar);
    // Escape anywhere inside the window is a back request.
    qApp->installEventFilter(this);
}

OrvelNavigator::~OrvelNavigator() {
    // Must come first: the filter reads the route list and the overlay, which are about to go.
    qApp->removeEventFilter(this);
    // Waiters learn that their routes are gone.
    for (auto &route : m_routes) {
        // The contents are deleted with the child widgets, after this class's members are gone; a
        // `destroyed` handler still connected would then search a dead route list.
        if (route.content) {
            disconnect(route.content, &QObject::destroyed, this, nullptr);
        }
        route.result.complete(QVariant());
    }
}

OrvelNavigator *OrvelNavigator::of(const QWidget *widget) {
    for (const QWidget *w = widget; w; w = w->parentWidget()) {
        if (auto *navigator = qobject_cast<OrvelNavigator *>(const_cast<QWidget *>(w))) {
            return navigator;
        }
    }
    return nullptr;
}

// Replaces only the bottom route; routes above it stay open. The new layer takes `home` as its
// child before the old layer is deleted, so passing the current home again does not destroy it.
void OrvelNavigator::setHome(QWidget *home) {
    QWidget *layer = _wrap(home, OrvelRouteKind::page);
    if (m_routes.empty()) {
        m_routes.push_back({layer, home, OrvelRouteKind::page, Completion<QVariant>()});
    } else {
        Route &first = m_routes.front();
        delete first.frame.data();
        first.frame = layer;
        first.content = home;
    }
    // A new layer is created on top of its siblings, so the order has to be restored for the
    // routes above.
    _stack();
    emit routesChanged();
}

QWidget *OrvelNavigator::home() const {
    return m_routes.empty() ? nullptr : m_routes.front().content.data();
}

// Opens `content` over the current route. The returned result completes when that route is
// removed, with the value given to pop or remove, or with an empty one if the content was deleted
// or the navigator ended.
Completion<QVariant> OrvelNavigator::push(QWidget *content, OrvelRouteKind kind) {
    QPointer<QWidget> opener;
    // Remembered before the lower layers are disabled, because disabling takes the focus away from
    // their controls.
    if (QWidget *focus = QApplication::focusWidget(); focus && isAncestorOf(focus)) {
        opener = focus;
        focus->clearFocus();
    }
    Completion<QVariant> result;
    QWidget *layer = _wrap(content, kind);
    m_routes.push_back({layer, content, kind, result, opener});
    // A route whose content is deleted by its owner (a dialog closing itself) goes away.
    connect(content, &QObject::destroyed, this, [this, layer = QPointer<QWidget>(layer)] {
        // Compared by layer, since Qt clears guarded pointers to an object before it emits
        // `destroyed`. Starting at 1 leaves the home route out.
        for (std::size_t i = 1; i < m_routes.size(); ++i) {
            if (m_routes[i].frame == layer) {
                _removeAt(i, QVariant());
                return;
            }
        }
    });
    _stack();
    _updateReachability();
    // The new route takes the keyboard: its own choice (a field focused on open), else its
    // first control.
    QWidget *focus = QApplication::focusWidget();
    // While the overlay is shown it keeps the keyboard, so a route pushed beneath it takes no
    // focus.
    if (!(m_overlay && m_overlay->isVisibleTo(this)) &&
        !(focus && (focus == layer || layer->isAncestorOf(focus)))) {
        if (QWidget *first = orvelTabStop(content)) {
            first->setFocus(Qt::OtherFocusReason);
        }
    }
    emit routesChanged();
    return result;
}

QWidget *OrvelNavigator::_wrap(QWidget *content, OrvelRouteKind kind) {
    // The layer can outlive its content until its deferred deletion, so the tap handler checks
    // that the content still exists.
    QPointer<QWidget> guard = content;
    auto *layer = new RouteLayer(
        content, kind,
        [this, guard] {
            if (guard) {
                remove(guard);
            }
        },
        this);
    layer->setGeometry(rect());
    layer->show();
    return layer;
}

// The home route is not popped: false means there was nothing above it.
bool OrvelNavigator::pop(QVariant result) {
    if (m_routes.size() <= 1) {
        return false;
    }
    _removeAt(m_routes.size() - 1, std::move(result));
    return true;
}

// Removes a route at any depth, not just the top one. False when `content` is the home page or not
// in the stack.
bool OrvelNavigator::remove(QWidget *content, QVariant result) {
    for (std::size_t i = 1; i < m_routes.size(); ++i) {
        if (m_routes[i].content == content) {
            _removeAt(i, std::move(result));
            return true;
        }
    }
    return false;
}

// Closes everything above the home page, top first, completing each result with an empty value but
// reporting the change once.
void OrvelNavigator::popUntilFirst() {
    if (m_routes.size() <= 1) {
        return;
    }
    // The opener of the lowest pushed route is the one that can lie on the home page; the openers
    // of higher routes may sit in layers removed here.
    QPointer<QWidget> opener = m_routes[1].opener;
    while (m_routes.size() > 1) {
        Route route = std::move(m_routes.back());
        m_routes.pop_back();
        if (route.frame) {
            route.frame->hide();
            route.frame->deleteLater();
        }
        route.result.complete(QVariant());
    }
    _updateReachability();
    _restoreFocus(opener);
    emit routesChanged();
}

// Shared end of a route's life, whether popped, removed or deleted by its owner. The entry leaves
// the list before anything else reacts, so code run from here does not find it again.
void OrvelNavigator::_removeAt(std::size_t index, QVariant result) {
    // Has to be worked out before the erase changes the size.
    const bool wasTop = index + 1 == m_routes.size();
    Route route = std::move(m_routes[index]);
    m_routes.erase(m_routes.begin() + std::ptrdiff_t(index));
    // The route is gone: its content's end must not reach this navigator any more (the frame
    // may outlive the navigator's own members while the navigator is being destroyed).
    if (route.content) {
        disconnect(route.content, &QObject::destroyed, this, nullptr);
    }
    if (route.frame) {
        // Later: the route may be removing itself from one of its own handlers.
        route.frame->hide();
        route.frame->deleteLater();
    }
    _updateReachability();
    if (wasTop) {
        _restoreFocus(route.opener);
    } else if (index < m_routes.size()) {
        // A route below the top went: whoever it was opened by is the next route's opener.
        if (!m_routes[index].opener) {
            m_routes[index].opener = route.opener;
        }
    }
    // Its waiter may act at once (a confirmed sign-out): the stack is already consistent.
    route.result.complete(std::move(result));
    emit routesChanged();
}

// Enables the top layer alone, or none while the overlay is shown. Disabling a layer shuts out
// mouse, Tab and typing for everything in it. With three routes only index 2 satisfies i + 1 == 3.
void OrvelNavigator::_updateReachability() {
    const bool overlayShown = m_overlay && m_overlay->isVisibleTo(this);
    for (std::size_t i = 0; i < m_routes.size(); ++i) {
        if (QWidget *frame = m_routes[i].frame) {
            frame->setEnabled(!overlayShown && i + 1 == m_routes.size());
        }
    }
}

// Call after _updateReachability: until then the opener's layer is still disabled and the check
// below would reject it. An opener that was deleted, hidden or disabled meanwhile leaves the focus
// as it is.
void OrvelNavigator::_restoreFocus(const QPointer<QWidget> &opener) {
    if (m_overlay && m_overlay->isVisibleTo(this)) {
        return;
    }
    if (opener && isAncestorOf(opener) && opener->isVisible() && opener->isEnabled()) {
        opener->setFocus(Qt::OtherFocusReason);
    }
}

// Where Tab should enter when nothing has the focus: the overlay if shown, else the top route.
// Null when there is no such control.
QWidget *OrvelNavigator::_edgeControl(bool first) const {
    if (m_overlay && m_overlay->isVisibleTo(this)) {
        return orvelTabStop(m_overlay, first);
    }
    QWidget *topLayer = m_routes.empty() ? nullptr : m_routes.back().frame.data();
    return orvelTabStop(topLayer, first);
}

QWidget *OrvelNavigator::routeAt(int index) const {
    if (index < 0 || index >= depth()) {
        return nullptr;
    }
    return m_routes[std::size_t(index)].content;
}

QWidget *OrvelNavigator::top() const {
    return m_routes.empty() ? nullptr : m_routes.back().content.data();
}

// Unlike routeAt, an index outside the stack throws; a negative one becomes a huge unsigned value
// and throws too.
OrvelRouteKind OrvelNavigator::kindAt(int index) const {
    return m_routes.at(std::size_t(index)).kind;
}

// The navigator owns the overlay: the previous one is deleted, and null just empties the slot.
// Setting the same overlay again returns early, which keeps it from being deleted.
void OrvelNavigator::setOverlay(QWidget *overlay) {
    if (m_overlay == overlay) {
        return;
    }
    delete m_overlay.data();
    m_overlay = overlay;
    if (overlay) {
        overlay->setParent(this);
        overlay->setGeometry(rect());
        // Installed before show() so that the filter sees the first Show event.
        overlay->installEventFilter(this);
        overlay->show();
    }
    _stack();
    // An empty slot, or an overlay that stays hidden, sends no Show event, so the routes are
    // re-enabled from here.
    _updateReachability();
}

// Offers the request to the handlers from newest to oldest until one returns true. A handler that
// returns false passes it on to older ones, and if none takes it the top route is popped. False
// means nothing used the request.
bool OrvelNavigator::handleBack() {
    // A shown overlay covers every route: the request is its own, and nothing below is popped.
    if (m_overlay && m_overlay->isVisibleTo(this)) {
        for (auto it = m_backHandlers.rbegin(); it != m_backHandlers.rend(); ++it) {
            QWidget *owner = it->owner;
            if (owner && (owner == m_overlay || m_overlay->isAncestorOf(owner)) && it->handler()) {
                return true;
            }
        }
        return false;
    }
    QWidget *topLayer = m_routes.empty() ? nullptr : m_routes.back().frame.data();
    for (auto it = m_backHandlers.rbegin(); it != m_backHandlers.rend(); ++it) {
        QWidget *owner = it->owner;
        // Handlers in lower routes, or in a hidden part of the top one, are skipped.
        if (owner && topLayer && topLayer->isAncestorOf(owner) && owner->isVisibleTo(topLayer) &&
            it->handler()) {
            return true;
        }
    }
    return pop();
}

// There is no call to unregister: a handler lapses when its owner is destroyed, and such entries
// are cleared out at the next registration.
void OrvelNavigator::addBackHandler(QWidget *owner, std::function<bool()> handler) {
    std::erase_if(m_backHandlers, [](const BackHandler &h) { return !h.owner; });
    m_backHandlers.push_back({owner, std::move(handler)});
}

void OrvelNavigator::_buildSnackBar() {
    m_snackBar = new QFrame(this);
    m_snackBar->setObjectName(QStringLiteral("snack-bar"));
    setOrvelRole(m_snackBar, OrvelRole::snackBar);
    m_snackBar->setAttribute(Qt::WA_StyledBackground);
    auto *row = new QHBoxLayout(m_snackBar);
    row->setContentsMargins(16, 10, 8, 10);
    row->setSpacing(8);
    m_snackBarLabel = new QLabel(m_snackBar);
    m_snackBarLabel->setObjectName(QStringLiteral("snack-bar-text"));
    m_snackBarLabel->setWordWrap(true);
    m_snackBarLabel->setTextFormat(Qt::RichText);
    m_snackBarLabel->setTextInteractionFlags(Qt::TextSelectableByMouse |
                                             Qt::TextSelectableByKeyboard);
    row->addWidget(m_snackBarLabel, 1);
    auto *close = new OrvelButton(OrvelButtonKind::icon, orvelCloseIcon(), QString(), m_snackBar);
    close->setObjectName(QStringLiteral("snack-bar-close"));
    close->setIconPixelSize(16);
    connect(close, &QAbstractButton::clicked, this, &OrvelNavigator::hideSnackBar);
    m_snackBarClose = close;
    // Keeps the button beside the first line when the text wraps.
    row->addWidget(close, 0, Qt::AlignTop);
}

// Shows one message at a time: a new one replaces the text in place and restarts the timer, so it
// gets its full duration.
void OrvelNavigator::showSnackBar(const QString &text, OrvelSnackBarKind kind,
                                  std::optional<std::chrono::milliseconds> duration) {
    // Built, dressed and measured once there is something to show: at start-up the font
    // database is not loaded yet, and most runs never show one.
    if (!m_snackBar) {
        _buildSnackBar();
    }
    m_snackBarLabel->setFont(orvelFont(OrvelMetrics::bodyFontPx));
    m_snackBarText = text;
    m_snackBarKind = kind;
    m_snackBarLabel->setText(orvelUnbrokenAddresses(text));
    setOrvelRole(m_snackBar,
                 kind == OrvelSnackBarKind::error ? OrvelRole::snackBarError : OrvelRole::snackBar);
    m_snackBar->setAccessibleName(text);
    // Set on every show, because setLanguage leaves a hidden bar alone.
    m_snackBarClose->setAccessibleName(
        DesktopStrings::forLanguage(m_language).text(QStringLiteral("close")));
    m_snackBarClose->setToolTip(m_snackBarClose->accessibleName());
    m_snackBar->show();
    _layoutSnackBar();
    _stack();
    m_snackBarTimer.start(duration.value_or(m_timings.snackBarDuration));
}

// Empty once the bar is hidden, although the last message is still stored.
QString OrvelNavigator::snackBarText() const {
    return m_snackBar && m_snackBar->isVisibleTo(this) ? m_snackBarText : QString();
}

void OrvelNavigator::hideSnackBar() {
    m_snackBarTimer.stop();
    if (m_snackBar) {
        m_snackBar->hide();
    }
}

void OrvelNavigator::resizeEvent(QResizeEvent *) {
    _layout();
}

// Recognises Escape, the Back key, Alt+Left and the mouse's back button. Extra modifiers
// disqualify a key, so Shift+Escape is left to the focused control.
bool OrvelNavigator::_isBackRequest(QEvent *event) const {
    if (event->type() == QEvent::KeyPress) {
        auto *key = static_cast<QKeyEvent *>(event);
        // Holding Escape down would otherwise close one route after another.
        if (key->isAutoRepeat()) {
            return false;
        }
        // Arrow keys carry the keypad modifier on macOS, which would make the comparison with Alt
        // alone fail.
        const Qt::KeyboardModifiers mods = key->modifiers() & ~Qt::KeypadModifier;
        return ((key->key() == Qt::Key_Escape || key->key() == Qt::Key_Back) &&
                mods == Qt::NoModifier) ||
               (key->key() == Qt::Key_Left && mods == Qt::AltModifier);
    }
    if (event->type() == QEvent::MouseButtonPress) {
        return static_cast<QMouseEvent *>(event)->button() == Qt::BackButton;
    }
    return false;
}

void OrvelNavigator::keyPressEvent(QKeyEvent *event) {
    if (_isBackRequest(event)) {
        handleBack();
        event->accept();
        return;
    }
    QWidget::keyPressEvent(event);
}

// Does two jobs: it follows the overlay's showing and hiding, and it catches back requests and a
// first Tab across the window. Both the application filter and the overlay's own filter lead here,
// so the overlay branch can run twice for one event; the second Hide pass finds the opener already
// cleared.
bool OrvelNavigator::eventFilter(QObject *watched, QEvent *event) {
    if (watched == m_overlay && (event->type() == QEvent::Show || event->type() == QEvent::Hide)) {
        if (event->type() == QEvent::Show) {
            // Must precede _updateReachability, which disables the routes and so takes the focus
            // from this control.
            QWidget *focus = QApplication::focusWidget();
            if (focus && isAncestorOf(focus) && !m_overlay->isAncestorOf(focus)) {
                m_overlayOpener = focus;
            }
        }
        _updateReachability();
        if (event->type() == QEvent::Hide) {
            _restoreFocus(m_overlayOpener);
            m_overlayOpener = nullptr;
        }
        return false;
    }
    const QEvent::Type type = event->type();
    // The filter sees every event of the application, so the rest are turned away before any
    // further work.
    if (type != QEvent::KeyPress && type != QEvent::MouseButtonPress) {
        return false;
    }
    auto *widget = qobject_cast<QWidget *>(watched);
    // Events of this window only: a focused control inside the navigator, or, with the focus
    // nowhere (a page change or a new route clears it), the window itself. Popups (a
    // drop-down's list, a menu) are windows of their own and keep their keys.
    if (!widget || !(widget == this || isAncestorOf(widget) ||
                     (widget == window() && widget->isAncestorOf(this)))) {
        return false;
    }
    // Consumed even if nothing used the request, so Escape does not also reach the focused
    // control.
    if (_isBackRequest(event)) {
        handleBack();
        return true;
    }
    if (type == QEvent::KeyPress && widget == window() && widget != this &&
        !QApplication::focusWidget()) {
        auto *key = static_cast<QKeyEvent *>(event);
        // Shift+Tab can arrive as its own key or as Tab with Shift held.
        const bool backtab = key->key() == Qt::Key_Backtab ||
                             (key->key() == Qt::Key_Tab && (key->modifiers() & Qt::ShiftModifier));
        if (key->key() == Qt::Key_Tab || backtab) {
            // Nothing has the focus yet: Tab starts at the top route's first control.
            if (QWidget *edge = _edgeControl(!backtab)) {
                edge->setFocus(backtab ? Qt::BacktabFocusReason : Qt::TabFocusReason);
                return true;
            }
        }
    }
    return false;
}

// A hidden snack bar is not measured here; it is placed when next shown.
void OrvelNavigator::_layout() {
    for (auto &route : m_routes) {
        if (route.frame) {
            route.frame->setGeometry(rect());
        }
    }
    if (m_overlay) {
        m_overlay->setGeometry(rect());
    }
    if (m_snackBar && m_snackBar->isVisibleTo(this)) {
        _layoutSnackBar();
    }
}

// Pins the bar 12 pixels from the left, right and bottom edges. In a navigator of 800 x 600 a bar
// 44 high gets x = 12, y = 544 and width 776. The size hint serves when the bar reports no height
// for the width.
void OrvelNavigator::_layoutSnackBar() {
    const int margin = 12;
    const int width = std::max(0, this->width() - 2 * margin);
    const int height = m_snackBar->heightForWidth(width) > 0 ? m_snackBar->heightForWidth(width)
                                                             : m_snackBar->sizeHint().height();
    m_snackBar->setGeometry(margin, this->height() - margin - height, width, height);
}

// Each raise puts a widget above its siblings, so the order of the calls is the final order:
// routes from bottom to top, then the snack bar, then the overlay.
void OrvelNavigator::_stack() {
    for (auto &route : m_routes) {
        if (route.frame) {
            route.frame->raise();
        }
    }
    if (m_snackBar) {
        m_snackBar->raise();
    }
    if (m_overlay) {
        m_overlay->raise();
    }
    m_focusRing->refresh();
}

// Renames the close button of a visible bar; the message itself stays in the language it was given
// in.
void OrvelNavigator::setLanguage(const QString &languageCode) {
    m_language = languageCode;
    if (m_snackBar && m_snackBar->isVisibleTo(this)) {
        m_snackBarClose->setAccessibleName(
            DesktopStrings::forLanguage(m_language).text(QStringLiteral("close")));
        m_snackBarClose->setToolTip(m_snackBarClose->accessibleName());
    }
}

} // namespace orvel
