#pragma once

// The one way to reach the screen stack from outside any screen (for example to close every
// dialog when the user is signed out). The screens implement `Navigator` and attach it here;
// logic code only ever sees this interface.

#include "client/core/async.h"

#include <QVariant>

class QWidget;

namespace orvel {

enum class NavigatorRouteKind {
    // Fills the window, opaque.
    page,
    // Centred over a dimming barrier.
    dialog,
    // Anchored to the bottom over a dimming barrier.
    sheet,
};

class Navigator {
public:
    virtual ~Navigator() = default;
    // Takes ownership of `content`. The completion gets the value given to pop(), or an invalid
    // QVariant when the route is removed otherwise.
    virtual Completion<QVariant> push(QWidget *content,
                                      NavigatorRouteKind kind = NavigatorRouteKind::page) = 0;
    // Removes the topmost route above the first; false when only the first one is left.
    virtual bool pop(QVariant result = {}) = 0;
    // Removes every route above the first.
    virtual void popUntilFirst() = 0;
};

class NavigatorHandle {
public:
    // The navigator attached now, or null (before the first frame, after it is gone).
    Navigator *navigator() const { return m_navigator; }
    void attach(Navigator *navigator) { m_navigator = navigator; }
    // Only the attached navigator detaches itself, so a late detach of an old one is harmless.
    void detach(Navigator *navigator) {
        if (m_navigator == navigator) {
            m_navigator = nullptr;
        }
    }

    // Without a navigator: false / nothing happens.
    bool pop(QVariant result = {}) { return m_navigator && m_navigator->pop(std::move(result)); }
    void popUntilFirst() {
        if (m_navigator) {
            m_navigator->popUntilFirst();
        }
    }

private:
    Navigator *m_navigator = nullptr;
};

} // namespace orvel
