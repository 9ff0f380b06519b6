/*
 * Builds a desktop shell with a top bar over a page area that holds one live page at a time. The
 * bar's buttons, the settings page's callback and back requests from the navigator all end in
 * navigate(), which deletes the old page, builds the new one through its factory and, when motion
 * is allowed, plays a short fade and slide over a still picture of the old one. _finishChange()
 * brings every animated change to rest, whether it ran out or was cut short. The index of the
 * current page also decides which top bar button is shown.
 */
#include "client/screens/orvel_desktop.h"

#include "client/screens/navigator.h"
#include "client/screens/orvel_widgets.h"
#include "client/screens/theme.h"

#include <QApplication>
#include <QGraphicsOpacityEffect>
#include <QHBoxLayout>
#include <QLabel>
#include <QLibrary>
#include <QPainter>
#include <QPainterPath>
#include <QParallelAnimationGroup>
#include <QPropertyAnimation>
#include <QVBoxLayout>

namespace orvel {

namespace {

constexpr int kTopBarHeight = 48;
// How far a page slides while it changes, as a share of the page area's width.
constexpr qreal kSlideShare = 0.035;

void drawBackArrow(QPainter &p) {
    p.drawLine(QPointF(19.5, 12), QPointF(5, 12));
    p.drawLine(QPointF(11, 5.5), QPointF(4.5, 12));
    p.drawLine(QPointF(4.5, 12), QPointF(11, 18.5));
}

// Three slider tracks with their knobs.
void drawSliders(QPainter &p) {
    // Each track leaves a gap as wide as its knob, so no line crosses the circle. With the knob at
    // 15 the line runs from 3.5 to 12.6 and goes on from 17.4 to 20.5.
    const struct { qreal y, knob; } rows[] = {{6, 15}, {12, 8}, {18, 13}};
    for (const auto &row : rows) {
        p.drawLine(QPointF(3.5, row.y), QPointF(row.knob - 2.4, row.y));
        p.drawLine(QPointF(row.knob + 2.4, row.y), QPointF(20.5, row.y));
        p.drawEllipse(QPointF(row.knob, row.y), 2.4, 2.4);
    }
}

// A still picture of the page being left: drawn under the new page, but it takes no pointer,
// focus or accessibility, because it is no longer a page at all.
class PageSnapshot : public QWidget {
public:
    PageSnapshot(QPixmap pixmap, QWidget *parent) : QWidget(parent), m_pixmap(std::move(pixmap)) {
        setAttribute(Qt::WA_TransparentForMouseEvents);
        setFocusPolicy(Qt::NoFocus);
        setObjectName(QStringLiteral("shell-leaving-page"));
    }

protected:
    // The picture is drawn unscaled from the top left corner, so resizing this widget does not
    // stretch it.
    void paintEvent(QPaintEvent *) override { QPainter(this).drawPixmap(0, 0, m_pixmap); }

private:
    QPixmap m_pixmap;
};

} // namespace

// The motion choice is settled here: an explicit option wins, otherwise the system setting as read
// at this moment. The first page is built directly and not through navigate(), so no indexChanged
// is emitted for it.
OrvelDesktopShell::OrvelDesktopShell(Pages pages, QString languageCode, Options options,
                                     QWidget *parent)
    : QWidget(parent), m_pages(std::move(pages)),
      m_strings(DesktopStrings::forLanguage(languageCode)), m_options(options),
      m_reducedMotion(options.reducedMotion.value_or(systemReducesMotion())) {
    setObjectName(QStringLiteral("desktop-shell"));
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);

    m_topBar = new QWidget(this);
    m_topBar->setObjectName(QStringLiteral("shell-top-bar"));
    m_topBar->setFixedHeight(kTopBarHeight);
    auto *bar = new QHBoxLayout(m_topBar);
    bar->setContentsMargins(8, 4, 8, 4);
    m_back = new OrvelButton(OrvelButtonKind::icon,
                             orvelLineIcon(drawBackArrow, orvelColor(OrvelPalette::text), 1.9),
                             QString(), m_topBar);
    m_back->setObjectName(QStringLiteral("page-back"));
    bar->addWidget(m_back);
    bar->addStretch(1);
    m_settings = new OrvelButton(OrvelButtonKind::icon,
                                 orvelLineIcon(drawSliders, orvelColor(OrvelPalette::text), 1.9),
                                 QString(), m_topBar);
    m_settings->setObjectName(QStringLiteral("open-settings"));
    m_settings->setIconPixelSize(22);
    bar->addWidget(m_settings);
    layout->addWidget(m_topBar);

    m_area = new QWidget(this);
    m_area->setObjectName(QStringLiteral("shell-page-area"));
    layout->addWidget(m_area, 1);
    m_backdrop = new OrvelBackdrop(m_area);
    // The layout can resize the area separately from the shell, and the pages inside are in no
    // layout, so they follow the area's own resize events.
    m_area->installEventFilter(this);

    connect(m_back, &QAbstractButton::clicked, this, [this] { navigate(backTarget(m_index)); });
    connect(m_settings, &QAbstractButton::clicked, this, [this] { navigate(settingsPage); });

    m_page = _build(connectionPage);
    _retranslate();
    _layoutPages();
}

#ifdef Q_OS_LINUX
namespace {
// The desktop's "enable animations" switch, which GNOME and the GTK desktops keep in GSettings
// and Qt's Linux themes do not pass on. Read through the system's GIO when it is there, so the
// client needs no library of its own for it; unknown when it is not.
std::optional<bool> desktopAnimationsEnabled() {
    // The answer is worked out on the first call and kept for the life of the process; flipping
    // the desktop switch later has no effect until a restart.
    static const std::optional<bool> enabled = []() -> std::optional<bool> {
        // Version 0 asks for the runtime library libgio-2.0.so.0, which does not need the
        // development package. QLibrary does not unload the library when it goes out of scope.
        QLibrary gio(QStringLiteral("gio-2.0"), 0);
        if (!gio.load()) {
            return std::nullopt;
        }
        using SourceDefault = void *(*)();
        using Lookup = void *(*)(void *, const char *, int);
        using HasKey = int (*)(void *, const char *);
        using NewFull = void *(*)(void *, void *, const char *);
        using GetBoolean = int (*)(void *, const char *);
        using Unref = void (*)(void *);
        const auto sourceDefault =
            reinterpret_cast<SourceDefault>(gio.resolve("g_settings_schema_source_get_default"));
        const auto lookup =
            reinterpret_cast<Lookup>(gio.resolve("g_settings_schema_source_lookup"));
        const auto hasKey = reinterpret_cast<HasKey>(gio.resolve("g_settings_schema_has_key"));
        const auto newFull = reinterpret_cast<NewFull>(gio.resolve("g_settings_new_full"));
        const auto getBoolean = reinterpret_cast<GetBoolean>(gio.resolve("g_settings_get_boolean"));
        const auto schemaUnref = reinterpret_cast<Unref>(gio.resolve("g_settings_schema_unref"));
        const auto objectUnref = reinterpret_cast<Unref>(gio.resolve("g_object_unref"));
        // One missing symbol gives up the whole lookup, so nothing below calls through a null
        // pointer.
        if (!sourceDefault || !lookup || !hasKey || !newFull || !getBoolean || !schemaUnref ||
            !objectUnref) {
            return std::nullopt;
        }
        // The default source is only borrowed and must not be released. The schema returned by the
        // lookup is a reference of our own, released below whether or not the key exists.
        void *source = sourceDefault();
        // GSettings aborts the process on a missing schema or key: both are checked first.
        void *schema = source ? lookup(source, "org.gnome.desktop.interface", 1) : nullptr;
        if (!schema) {
            return std::nullopt;
        }
        std::optional<bool> value;
        if (hasKey(schema, "enable-animations")) {
            // The null arguments select the default backend and the path written in the schema
            // itself.
            if (void *settings = newFull(schema, nullptr, nullptr)) {
                value = getBoolean(settings, "enable-animations") != 0;
                objectUnref(settings);
            }
        }
        schemaUnref(schema);
        return value;
    }();
    return enabled;
}
} // namespace
#endif

bool OrvelDesktopShell::systemReducesMotion() {
#ifdef Q_OS_LINUX
    // Qt's Linux themes report no general UI effects whatever the desktop says; animations
    // stay on unless the desktop's own switch turns them off.
    return !desktopAnimationsEnabled().value_or(true);
#else
    // Windows' client-area animations setting, which Qt reports as its general UI effect.
    return !QApplication::isEffectEnabled(Qt::UI_General);
#endif
}

// The group is deleted only some time after it stops, so a set pointer alone does not mean that a
// change is running; the state has to be asked too.
bool OrvelDesktopShell::animating() const {
    return m_animation && m_animation->state() == QAbstractAnimation::Running;
}

// Makes a fresh page on every call. A missing factory, or one that returns null, gives an empty
// widget, so callers always get a page they can place and animate.
QWidget *OrvelDesktopShell::_build(int index) {
    QWidget *page = nullptr;
    switch (index) {
    case connectionPage:
        page = m_pages.connection ? m_pages.connection() : nullptr;
        break;
    case settingsPage:
        page = m_pages.settings ? m_pages.settings([self = QPointer<OrvelDesktopShell>(this)] {
            if (self) {
                self->navigate(routingPage);
            }
        })
                                : nullptr;
        break;
    case routingPage:
        page = m_pages.routing ? m_pages.routing() : nullptr;
        break;
    }
    if (!page) {
        page = new QWidget;
    }
    // The area becomes the owner. Changing the parent hides a widget, so show() is needed
    // afterwards, and raise() puts the page above the backdrop.
    page->setParent(m_area);
    page->setProperty("orvelPageIndex", index);
    page->setGeometry(m_area->rect());
    page->show();
    page->raise();
    return page;
}

void OrvelDesktopShell::navigate(int index) {
    // Done while the old page still exists, so a field on it gets its focus-out event before the
    // page is deleted.
    if (QWidget *focus = QApplication::focusWidget()) {
        focus->clearFocus();
    }
    // The range test relies on connectionPage being the lowest index and routingPage the highest.
    // Asking for the current page neither rebuilds it nor emits indexChanged.
    if (index < connectionPage || index > routingPage || index == m_index) {
        return;
    }
    // A change still running ends at once; its leaving page goes.
    if (m_animation) {
        // Stopping a group halfway does not emit finished(), so the cleanup is called by hand. It
        // also puts the current page back at full opacity and in place before its picture is
        // taken.
        m_animation->stop();
        _finishChange();
    }

    const int width = m_area->width();
    // An area 1000 pixels wide gives a slide of 35 pixels.
    const int slide = qRound(width * kSlideShare);
    QWidget *old = m_page;
    m_index = index;

    if (m_reducedMotion || !isVisible()) {
        delete old;
        m_page = _build(index);
    } else {
        // The picture must be taken before the old page is deleted. The new page is built only
        // after that, so two live pages never exist together.
        auto *snapshot = new PageSnapshot(old ? old->grab() : QPixmap(), m_area);
        snapshot->setGeometry(m_area->rect());
        snapshot->show();
        delete old;
        m_leaving = snapshot;
        m_page = _build(index);

        auto *group = new QParallelAnimationGroup(this);
        // The widget owns its effect and the group owns the animation. The starting opacity is set
        // at once, so the new page does not flash fully visible before the first step.
        const auto fade = [group](QWidget *w, qreal from, qreal to, int ms,
                                  QEasingCurve::Type curve) {
            auto *effect = new QGraphicsOpacityEffect(w);
            effect->setOpacity(from);
            w->setGraphicsEffect(effect);
            auto *opacity = new QPropertyAnimation(effect, "opacity", group);
            opacity->setStartValue(from);
            opacity->setEndValue(to);
            opacity->setDuration(ms);
            opacity->setEasingCurve(curve);
            group->addAnimation(opacity);
        };
        const auto move = [group](QWidget *w, QPoint from, QPoint to, int ms,
                                  QEasingCurve::Type curve) {
            w->move(from);
            auto *pos = new QPropertyAnimation(w, "pos", group);
            pos->setStartValue(from);
            pos->setEndValue(to);
            pos->setDuration(ms);
            pos->setEasingCurve(curve);
            group->addAnimation(pos);
        };
        const auto &t = m_options.timings;
        // The new page moves in from the right while the old picture drifts off to the right, the
        // same for going forward and back. The group finishes when the longer of the two durations
        // is over.
        fade(m_page, 0.0, 1.0, t.enterMs, QEasingCurve::OutCubic);
        move(m_page, QPoint(slide, 0), QPoint(0, 0), t.enterMs, QEasingCurve::OutCubic);
        fade(snapshot, 1.0, 0.0, t.exitMs, QEasingCurve::InCubic);
        move(snapshot, QPoint(0, 0), QPoint(slide, 0), t.exitMs, QEasingCurve::InCubic);
        m_animation = group;
        connect(group, &QAbstractAnimation::finished, this, &OrvelDesktopShell::_finishChange);
        group->start(QAbstractAnimation::DeleteWhenStopped);
    }
    m_page->raise();
    _retranslate();
    // Emitted last, so listeners already find the new page and the matching top bar.
    emit indexChanged(m_index);
}

// Works with or without a leaving picture. Removing the effect deletes it and lets the page paint
// directly again; the move matters when the slide was stopped partway.
void OrvelDesktopShell::_finishChange() {
    delete m_leaving.data();
    if (m_page) {
        m_page->setGraphicsEffect(nullptr);
        m_page->move(0, 0);
    }
}

// On the connection page the request is refused, which leaves it to the navigator's other handlers
// or its own route stack.
bool OrvelDesktopShell::handleBack() {
    if (m_index == connectionPage) {
        return false;
    }
    navigate(backTarget(m_index));
    return true;
}

void OrvelDesktopShell::setLanguage(const QString &languageCode) {
    m_strings = DesktopStrings::forLanguage(languageCode);
    _retranslate();
}

// Besides the texts this sets which button shows, so it must run after every change of m_index:
// settings on the connection page, back on the others.
void OrvelDesktopShell::_retranslate() {
    const QString back = m_strings.text(QStringLiteral("back"));
    const QString settings = m_strings.text(QStringLiteral("settingsTab"));
    m_back->setToolTip(back);
    m_back->setAccessibleName(back);
    m_settings->setToolTip(settings);
    m_settings->setAccessibleName(settings);
    m_back->setVisible(m_index != connectionPage);
    m_settings->setVisible(m_index == connectionPage);
}

void OrvelDesktopShell::_layoutPages() {
    const QRect r = m_area->rect();
    m_backdrop->setGeometry(r);
    m_backdrop->lower();
    // During a change the slide owns the page's position, so only the size is updated; setting the
    // full geometry would make the page jump to its end position for a moment.
    if (m_page && !animating()) {
        m_page->setGeometry(r);
    } else if (m_page) {
        m_page->resize(r.size());
    }
    if (m_leaving) {
        m_leaving->resize(r.size());
    }
}

void OrvelDesktopShell::resizeEvent(QResizeEvent *event) {
    QWidget::resizeEvent(event);
    _layoutPages();
}

bool OrvelDesktopShell::eventFilter(QObject *watched, QEvent *event) {
    if (watched == m_area && event->type() == QEvent::Resize) {
        _layoutPages();
    }
    return QWidget::eventFilter(watched, event);
}

void OrvelDesktopShell::showEvent(QShowEvent *event) {
    QWidget::showEvent(event);
    _layoutPages();
    // A shell that is not inside a navigator yet tries again each time it is shown; the flag keeps
    // later shows from registering a second handler.
    if (!m_backHandlerAdded) {
        if (OrvelNavigator *navigator = OrvelNavigator::of(this)) {
            navigator->addBackHandler(this, [self = QPointer<OrvelDesktopShell>(this)] {
                return self && self->handleBack();
            });
            m_backHandlerAdded = true;
        }
    }
}

} // namespace orvel
