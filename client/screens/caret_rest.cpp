/*
 * Switches the application-wide cursor flash time between its usual value and 0. An event filter
 * on the application object watches for keys, clicks and focus changes, and each of them restarts
 * a single-shot timer. When the timer runs out, the current flash time is saved and set to 0. The
 * saved value doubles as the resting flag.
 */
#include "client/screens/caret_rest.h"

#include <QEvent>
#include <QGuiApplication>
#include <QStyleHints>

namespace orvel {

CaretRest::CaretRest(std::chrono::milliseconds rest, QObject *parent) : QObject(parent) {
    m_timer.setSingleShot(true);
    m_timer.setInterval(rest);
    connect(&m_timer, &QTimer::timeout, this, &CaretRest::_rest);
    if (QCoreApplication *app = QCoreApplication::instance()) {
        app->installEventFilter(this);
    }
    m_timer.start();
}

CaretRest::~CaretRest() {
    // The style hints outlive this object, so a flash time still at 0 has to be put back here.
    _wake();
}

void CaretRest::install() {
    static bool installed = false;
    if (!installed && QCoreApplication::instance()) {
        installed = true;
        new CaretRest(kDefaultRest, QCoreApplication::instance());
    }
}

bool CaretRest::eventFilter(QObject *watched, QEvent *event) {
    switch (event->type()) {
    case QEvent::KeyPress:
    case QEvent::MouseButtonPress:
    case QEvent::InputMethod:
    case QEvent::FocusIn:
    case QEvent::WindowActivate:
        _wake();
        m_timer.start();
        break;
    default:
        break;
    }
    return QObject::eventFilter(watched, event);
}

void CaretRest::_rest() {
    QStyleHints *hints = QGuiApplication::styleHints();
    // A flash time of 0 or less is not saved: resting() recognises the state by a positive saved
    // value.
    if (!hints || resting() || hints->cursorFlashTime() <= 0) {
        return;
    }
    m_savedFlashTime = hints->cursorFlashTime();
    // A flash time of 0 shows a steady caret.
    hints->setCursorFlashTime(0);
}

void CaretRest::_wake() {
    if (!resting()) {
        return;
    }
    if (QStyleHints *hints = QGuiApplication::styleHints()) {
        hints->setCursorFlashTime(m_savedFlashTime);
    }
    m_savedFlashTime = 0;
}

} // namespace orvel
