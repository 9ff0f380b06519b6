/*
 * Holds the preferences in memory, fills them once from the store and writes them back when the
 * locale changes. Construction starts the load, and m_ready marks its end; a locale set earlier
 * applies at once, but its write waits for the load. Both coroutines receive the store and a
 * guarded pointer, because the controller may be destroyed while they are suspended.
 */
#include "client/settings/preferences_controller.h"

#include "client/settings/settings_repository.h"

namespace orvel {

PreferencesController::PreferencesController(Completion<std::shared_ptr<PrefsStore>> store,
                                             QObject *parent)
    : QObject(parent), m_store(std::move(store)) {
    detail::pipeInto(_hydrate(QPointer<PreferencesController>(this), m_store), m_ready);
}

QCoro::Task<> PreferencesController::_hydrate(QPointer<PreferencesController> self,
                                              Completion<std::shared_ptr<PrefsStore>> store) {
    const std::shared_ptr<PrefsStore> prefs = co_await store;
    if (!self) {
        co_return;
    }
    std::optional<PreferencesState> loaded;
    try {
        if (const auto object = SettingsRepository::_decode(
                prefs->getString(QString::fromLatin1(settings_keys::preferences)))) {
            loaded = PreferencesState::fromJson(*object);
        }
    } catch (...) {
        // An unreadable record means the defaults, silently.
        loaded.reset();
    }
    if (!loaded) {
        co_return;
    }
    // A locale picked during loading wins over the stored one, while the other fields still come
    // from the record.
    if (self->m_localeChangedBeforeReady) {
        loaded->localeCode = self->m_state.localeCode;
    }
    self->setState(*loaded);
}

QCoro::Task<> PreferencesController::setLocale(std::optional<QString> code) {
    // Must precede setState, whose signal handlers run before the write begins.
    if (!m_ready.isDone()) {
        m_localeChangedBeforeReady = true;
    }
    setState(m_state.copyWith({.localeCode = supportedLocale(code)}));
    return _persist(QPointer<PreferencesController>(this), m_store, m_ready, m_state);
}

QCoro::Task<> PreferencesController::_persist(QPointer<PreferencesController> self,
                                              Completion<std::shared_ptr<PrefsStore>> store,
                                              Completion<> ready, PreferencesState fallback) {
    const std::shared_ptr<PrefsStore> prefs = co_await store;
    // The stored record must be loaded first, or this write would replace its carried values
    // with the defaults.
    co_await ready;
    // Read after both waits, so overlapping calls write the newest state; the fallback copy serves
    // when the controller is gone.
    const PreferencesState current = self ? self->m_state : fallback;
    co_await prefs->setString(QString::fromLatin1(settings_keys::preferences),
                              toJsonText(current.toJson()));
}

void PreferencesController::setState(PreferencesState next) {
    // The new state is in place before the signal, so handlers reading the controller see it.
    PreferencesState previous = std::exchange(m_state, std::move(next));
    Q_EMIT stateChanged(previous, m_state);
}

} // namespace orvel
