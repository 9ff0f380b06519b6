#pragma once

// The published access state: unauthenticated, authenticated, expired or error.

#include <QDateTime>
#include <QString>

#include <utility>
#include <variant>

namespace orvel {

namespace detail {
template <typename... F> struct AuthStateOverload : F... { using F::operator()...; };
template <typename... F> AuthStateOverload(F...) -> AuthStateOverload<F...>;
} // namespace detail

class AuthState {
public:
    struct Unauthenticated {
        bool operator==(const Unauthenticated &) const = default;
    };
    struct Authenticated {
        // The session's access key, or the empty text when it has none.
        QString key;
        QDateTime expiresAt; // UTC; compares by instant
        bool operator==(const Authenticated &) const = default;
    };
    struct Expired {
        bool operator==(const Expired &) const = default;
    };
    struct Error {
        QString message; // an error key
        bool operator==(const Error &) const = default;
    };
    using Variant = std::variant<Unauthenticated, Authenticated, Expired, Error>;

    AuthState() = default; // unauthenticated
    static AuthState unauthenticated() { return AuthState(Unauthenticated{}); }
    static AuthState authenticated(QString key, QDateTime expiresAt) {
        return AuthState(Authenticated{std::move(key), std::move(expiresAt)});
    }
    static AuthState expired() { return AuthState(Expired{}); }
    static AuthState error(QString message) { return AuthState(Error{std::move(message)}); }

    bool isUnauthenticated() const { return std::holds_alternative<Unauthenticated>(m_value); }
    bool isAuthenticated() const { return std::holds_alternative<Authenticated>(m_value); }
    bool isExpired() const { return std::holds_alternative<Expired>(m_value); }
    bool isError() const { return std::holds_alternative<Error>(m_value); }

    // The fields of a variant, or null when the state is another one.
    const Authenticated *asAuthenticated() const { return std::get_if<Authenticated>(&m_value); }
    const Error *asError() const { return std::get_if<Error>(&m_value); }

    const Variant &value() const { return m_value; }

    // Exhaustive match: one callable per variant, e.g.
    //   state.match([](const AuthState::Unauthenticated &) {...}, [](const AuthState::Authenticated
    //   &a) {...}, ...)
    template <typename... F> decltype(auto) match(F &&...branches) const {
        return std::visit(detail::AuthStateOverload{std::forward<F>(branches)...}, m_value);
    }

    // Value equality: same variant and equal fields.
    bool operator==(const AuthState &other) const = default;

    // Observers are told about every publication of an authenticated or error state (each is
    // a new object), but unauthenticated and expired are single shared values: publishing one
    // while it is current tells nobody. True when publishing `next` over `current` must notify.
    static bool notifiesObservers(const AuthState &current, const AuthState &next) {
        if (next.isUnauthenticated() || next.isExpired()) {
            return current.m_value.index() != next.m_value.index();
        }
        return true;
    }

    // "unauthenticated", "authenticated", "expired" or "error", for test messages.
    QString variantName() const;

private:
    explicit AuthState(Variant value) : m_value(std::move(value)) {}
    Variant m_value;
};

} // namespace orvel
