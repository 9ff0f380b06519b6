#include "client/screens/navigator.h"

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

// The layer of one route. Pages fill it; dialogs and sheets sit on a dimming barrier that
// dismisses them when tapped outside the content.
class RouteLayer : public QWidget {
public:
    RouteLayer(QWidget *content, OrvelRouteKind kind, std::function<void()> onBarrierTap,
               QWidget *parent)
        : QWidget(parent), m_content(content), m_kind(kind),
          m_onBarrierTap(std::move(onBarrierTap)) {
        setObjectName(QStringLiteral("orvel-route"));
        content->setParent(this);
        if (kind == OrvelRouteKind::page) {
            setAutoFillBackground(true);
            QPalette p = palette();
            p.setColor(QPalette::Window, orvelColor(OrvelPalette::pageBackground));
            setPalette(p);
        }
        content->show();
    }

    void place() {
        const QRect r = rect();
        switch (m_kind) {
        case OrvelRouteKind::page:
            m_content->setGeometry(r);
            break;
        case OrvelRouteKind::dialog: {
            const int margin = 20;
            const int width =
                std::min(r.width() - 2 * margin, std::max(m_content->sizeHint().width(), 280));
            const int height =
                std::min(r.height() - 2 * margin, m_content->hasHeightForWidth()
                                                      ? m_content->heightForWidth(width)
                                                      : m_content->sizeHint().height());
            m_content->setGeometry(QRect(0, 0, std::max(width, 0), std::max(height, 0))
                                       .translated(r.center() - QPoint(width / 2, height / 2)));
            break;
        }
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
    void resizeEvent(QResizeEvent *) override { place(); }
    bool event(QEvent *event) override {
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
    void mousePressEvent(QMouseEvent *event) override {
        event->accept();
        m_pressOnBarrier = m_kind != OrvelRouteKind::page &&
                           !m_content->geometry().contains(event->position().toPoint());
    }
    void mouseReleaseEvent(QMouseEvent *event) override {
        event->accept();
        const bool tap =
            m_pressOnBarrier && !m_content->geometry().contains(event->position().toPoint());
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

    m_snackBar = new QFrame(this);
    m_snackBar->setObjectName(QStringLiteral("snack-bar"));
    setOrvelRole(m_snackBar, OrvelRole::snackBar);
    m_snackBar->setAttribute(Qt::WA_StyledBackground);
    auto *row = new QHBoxLayout(m_snackBar);
    row->setContentsMargins(16, 12, 16, 12);
    m_snackBarLabel = new QLabel(m_snackBar);
    m_snackBarLabel->setWordWrap(true);
    row->addWidget(m_snackBarLabel);
    m_snackBar->hide();

    m_snackBarTimer.setSingleShot(true);
    connect(&m_snackBarTimer, &QTimer::timeout, this, &OrvelNavigator::hideSnackBar);
    // Escape anywhere inside the window is a back request.
    qApp->installEventFilter(this);
}

OrvelNavigator::~OrvelNavigator() {
    qApp->removeEventFilter(this);
    // Waiters learn that their routes are gone.
    for (auto &route : m_routes) {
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
    _stack();
    emit routesChanged();
}

QWidget *OrvelNavigator::home() const {
    return m_routes.empty() ? nullptr : m_routes.front().content.data();
}

Completion<QVariant> OrvelNavigator::push(QWidget *content, OrvelRouteKind kind) {
    if (QWidget *focus = QApplication::focusWidget(); focus && isAncestorOf(focus)) {
        focus->clearFocus();
    }
    Completion<QVariant> result;
    QWidget *layer = _wrap(content, kind);
    m_routes.push_back({layer, content, kind, result});
    // A route whose content is deleted by its owner (a dialog closing itself) goes away.
    connect(content, &QObject::destroyed, this, [this, layer = QPointer<QWidget>(layer)] {
        for (std::size_t i = 1; i < m_routes.size(); ++i) {
            if (m_routes[i].frame == layer) {
                _removeAt(i, QVariant());
                return;
            }
        }
    });
    _stack();
    emit routesChanged();
    return result;
}

QWidget *OrvelNavigator::_wrap(QWidget *content, OrvelRouteKind kind) {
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

bool OrvelNavigator::pop(QVariant result) {
    if (m_routes.size() <= 1) {
        return false;
    }
    _removeAt(m_routes.size() - 1, std::move(result));
    return true;
}

bool OrvelNavigator::remove(QWidget *content, QVariant result) {
    for (std::size_t i = 1; i < m_routes.size(); ++i) {
        if (m_routes[i].content == content) {
            _removeAt(i, std::move(result));
            return true;
        }
    }
    return false;
}

void OrvelNavigator::popUntilFirst() {
    if (m_routes.size() <= 1) {
        return;
    }
    while (m_routes.size() > 1) {
        Route route = std::move(m_routes.back());
        m_routes.pop_back();
        if (route.frame) {
            route.frame->hide();
            route.frame->deleteLater();
        }
        route.result.complete(QVariant());
    }
    emit routesChanged();
}

void OrvelNavigator::_removeAt(std::size_t index, QVariant result) {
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
    route.result.complete(std::move(result));
    emit routesChanged();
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

OrvelRouteKind OrvelNavigator::kindAt(int index) const {
    return m_routes.at(std::size_t(index)).kind;
}

void OrvelNavigator::setOverlay(QWidget *overlay) {
    if (m_overlay == overlay) {
        return;
    }
    delete m_overlay.data();
    m_overlay = overlay;
    if (overlay) {
        overlay->setParent(this);
        overlay->setGeometry(rect());
        overlay->show();
    }
    _stack();
}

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
        if (owner && topLayer && topLayer->isAncestorOf(owner) && owner->isVisibleTo(topLayer) &&
            it->handler()) {
            return true;
        }
    }
    return pop();
}

void OrvelNavigator::addBackHandler(QWidget *owner, std::function<bool()> handler) {
    std::erase_if(m_backHandlers, [](const BackHandler &h) { return !h.owner; });
    m_backHandlers.push_back({owner, std::move(handler)});
}

void OrvelNavigator::showSnackBar(const QString &text) {
    // Fonts and measuring wait until there is something to show: at start-up the font
    // database is not loaded yet.
    m_snackBarLabel->setFont(orvelFont(OrvelMetrics::bodyFontPx));
    m_snackBarLabel->setText(text);
    m_snackBar->show();
    _layoutSnackBar();
    _stack();
    m_snackBarTimer.start(m_timings.snackBarDuration);
}

QString OrvelNavigator::snackBarText() const {
    return m_snackBar->isVisibleTo(this) ? m_snackBarLabel->text() : QString();
}

void OrvelNavigator::hideSnackBar() {
    m_snackBarTimer.stop();
    m_snackBar->hide();
}

void OrvelNavigator::resizeEvent(QResizeEvent *) {
    _layout();
}

void OrvelNavigator::keyPressEvent(QKeyEvent *event) {
    if (event->key() == Qt::Key_Escape || event->key() == Qt::Key_Back) {
        handleBack();
        event->accept();
        return;
    }
    QWidget::keyPressEvent(event);
}

bool OrvelNavigator::eventFilter(QObject *watched, QEvent *event) {
    // Escape pressed inside a field or button of this window reaches us here, so that a text
    // field does not swallow it.
    if (event->type() == QEvent::KeyPress) {
        auto *key = static_cast<QKeyEvent *>(event);
        auto *widget = qobject_cast<QWidget *>(watched);
        if ((key->key() == Qt::Key_Escape || key->key() == Qt::Key_Back) && widget &&
            (widget == this || isAncestorOf(widget)) && !key->isAutoRepeat()) {
            if (m_overlay && m_overlay->isVisible() &&
                (widget == m_overlay || m_overlay->isAncestorOf(widget))) {
                return false;
            }
            handleBack();
            return true;
        }
    }
    return false;
}

void OrvelNavigator::_layout() {
    for (auto &route : m_routes) {
        if (route.frame) {
            route.frame->setGeometry(rect());
        }
    }
    if (m_overlay) {
        m_overlay->setGeometry(rect());
    }
    if (m_snackBar->isVisibleTo(this)) {
        _layoutSnackBar();
    }
}

void OrvelNavigator::_layoutSnackBar() {
    const int margin = 12;
    const int width = std::max(0, this->width() - 2 * margin);
    const int height = m_snackBar->heightForWidth(width) > 0 ? m_snackBar->heightForWidth(width)
                                                             : m_snackBar->sizeHint().height();
    m_snackBar->setGeometry(margin, this->height() - margin - height, width, height);
}

void OrvelNavigator::_stack() {
    for (auto &route : m_routes) {
        if (route.frame) {
            route.frame->raise();
        }
    }
    m_snackBar->raise();
    if (m_overlay) {
        m_overlay->raise();
    }
}

} // namespace orvel
