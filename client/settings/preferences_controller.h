#pragma once

// Owns the interface preferences. Loads its record from the settings file store once the store
// is ready; `ready` tells the root screen when that has happened (or that the store failed).

#include "client/core/async.h"
#include "client/core/prefs.h"
#include "client/settings/preferences_state.h"

#include <QCoroTask>
#include <QObject>
#include <QPointer>

#include <memory>
#include <optional>

namespace orvel {

class PreferencesController : public QObject {
    Q_OBJECT
public:
    // `store` is the settings file store as it is being created: it may still be loading, and
    // fails when the store could not be created.
    explicit PreferencesController(Completion<std::shared_ptr<PrefsStore>> store,
                                   QObject *parent = nullptr);

    const PreferencesState &state() const { return m_state; }

    // Completes when the initial load has finished; fails with the store's error when the store
    // could not be created.
    Completion<> ready() const { return m_ready; }

    // Nothing: follow the system language. Other codes go through supportedLocale. Fails with
    // the store's error, or the write's.
    QCoro::Task<> setLocale(std::optional<QString> code);

Q_SIGNALS:
    void stateChanged(const orvel::PreferencesState &previous, const orvel::PreferencesState &next);

private:
    static QCoro::Task<> _hydrate(QPointer<PreferencesController> self,
                                  Completion<std::shared_ptr<PrefsStore>> store);
    static QCoro::Task<> _persist(QPointer<PreferencesController> self,
                                  Completion<std::shared_ptr<PrefsStore>> store, Completion<> ready,
                                  PreferencesState fallback);
    void setState(PreferencesState next);

    Completion<std::shared_ptr<PrefsStore>> m_store;
    Completion<> m_ready;
    PreferencesState m_state;
    // A locale chosen before the stored record was loaded wins over the stored one.
    bool m_localeChangedBeforeReady = false;
};

} // namespace orvel
