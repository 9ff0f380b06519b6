#pragma once

// The waiting vocabulary of the whole client: shared results, ordered steps, sleeps and
// time limits, all on the one event loop.

#include "client/core/errors.h"

#include <QCoreApplication>
#include <QCoroTask>
#include <QTimer>

#include <chrono>
#include <coroutine>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <type_traits>
#include <variant>
#include <vector>

namespace orvel {

// Where exceptions of tasks that nobody awaits end up, instead of vanishing.
void reportUnhandledError(std::exception_ptr error, const char *where);
// Replaces what reportUnhandledError does (tests count reports); an empty function restores
// the default, which prints the error's text to standard error.
void setUnhandledErrorHook(std::function<void(const QString &where, const QString &text)> hook);

namespace detail {
// Resumes the coroutine on a later turn of the event loop, as every asynchronous answer here.
void resumeLater(std::coroutine_handle<> handle);
} // namespace detail

// A result that any number of callers can co_await, before or after it is set. Copies share
// the same result. The first complete() or fail() wins; later ones are ignored.
template <typename T = void> class Completion {
    using Stored = std::conditional_t<std::is_void_v<T>, std::monostate, T>;

    struct State {
        bool done = false;
        std::optional<Stored> value;
        std::exception_ptr error;
        std::vector<std::coroutine_handle<>> waiters;
    };

public:
    Completion() : m_state(std::make_shared<State>()) {}

    static Completion completed() requires std::is_void_v<T> {
        Completion c;
        c.complete();
        return c;
    }
    template <typename U = Stored>
    static Completion completed(U &&value) requires(!std::is_void_v<T>) {
        Completion c;
        c.complete(std::forward<U>(value));
        return c;
    }
    static Completion failed(std::exception_ptr error) {
        Completion c;
        c.fail(std::move(error));
        return c;
    }

    bool isDone() const { return m_state->done; }
    bool isFailed() const { return m_state->done && m_state->error; }

    bool complete() requires std::is_void_v<T> { return settle(std::monostate{}, nullptr); }
    template <typename U = Stored> bool complete(U &&value) requires(!std::is_void_v<T>) {
        return settle(Stored(std::forward<U>(value)), nullptr);
    }
    bool fail(std::exception_ptr error) { return settle(std::nullopt, std::move(error)); }

    // The result of a settled completion (rethrows its failure). Only for code that has seen
    // isDone(); there is nothing to wait for here.
    T result() const { return Awaiter{m_state}.await_resume(); }

    // Two handles are equal when they share one result.
    bool operator==(const Completion &other) const { return m_state == other.m_state; }

    struct Awaiter {
        std::shared_ptr<State> state;
        bool await_ready() const noexcept { return state->done; }
        void await_suspend(std::coroutine_handle<> handle) { state->waiters.push_back(handle); }
        T await_resume() const {
            if (state->error) {
                std::rethrow_exception(state->error);
            }
            if constexpr (!std::is_void_v<T>) {
                return *state->value;
            }
        }
    };
    Awaiter operator co_await() const { return Awaiter{m_state}; }

private:
    bool settle(std::optional<Stored> value, std::exception_ptr error) {
        if (m_state->done) {
            return false;
        }
        m_state->done = true;
        m_state->value = std::move(value);
        m_state->error = std::move(error);
        auto waiters = std::move(m_state->waiters);
        m_state->waiters.clear();
        for (auto handle : waiters) {
            detail::resumeLater(handle);
        }
        return true;
    }

    std::shared_ptr<State> m_state;
};

// Runs queued steps one at a time in request order; each starts after the previous one has
// finished, whether that one succeeded or failed. A step is a callable returning a task; it is
// called only when its turn comes.
class SerialQueue {
public:
    template <typename Step> auto run(Step step) -> decltype(step()) {
        using Result = decltype(step());
        Completion<> previous = m_tail;
        Completion<> mine;
        m_tail = mine;
        return runAfter<Result>(std::move(previous), std::move(mine), std::move(step));
    }

    // Completes once every step queued so far has finished.
    Completion<> idle() const { return m_tail; }

private:
    template <typename Result, typename Step>
    static Result runAfter(Completion<> previous, Completion<> mine, Step step) {
        co_await previous;
        struct Finish {
            Completion<> turn;
            ~Finish() { turn.complete(); }
        } finish{std::move(mine)};
        co_return co_await step();
    }

    Completion<> m_tail = Completion<>::completed();
};

QCoro::Task<> sleepFor(std::chrono::milliseconds duration);

namespace detail {
template <typename T> QCoro::Task<> pipeInto(QCoro::Task<T> task, Completion<T> into) {
    try {
        if constexpr (std::is_void_v<T>) {
            co_await task;
            into.complete();
        } else {
            into.complete(co_await task);
        }
    } catch (...) {
        into.fail(std::current_exception());
    }
}

template <typename T> QCoro::Task<> runDetached(QCoro::Task<T> task, const char *where) {
    try {
        co_await task;
    } catch (...) {
        reportUnhandledError(std::current_exception(), where);
    }
}
} // namespace detail

// Waits for the task at most `limit`; throws TimeoutError when the limit comes first. The task
// itself keeps running (cancellation here is by staleness); its late result is dropped.
template <typename T>
QCoro::Task<T> withTimeout(QCoro::Task<T> task, std::chrono::milliseconds limit) {
    Completion<T> result;
    detail::pipeInto(std::move(task), result);
    if (!result.isDone()) {
        auto timer = std::make_unique<QTimer>();
        timer->setSingleShot(true);
        QObject::connect(timer.get(), &QTimer::timeout, [result]() mutable {
            result.fail(std::make_exception_ptr(TimeoutError()));
        });
        timer->start(limit);
        try {
            co_await result;
        } catch (...) {
        }
    }
    co_return co_await result;
}

// Starts a task nobody waits for; its failure goes to reportUnhandledError.
template <typename T> void startDetached(QCoro::Task<T> task, const char *where) {
    detail::runDetached(std::move(task), where);
}

} // namespace orvel
