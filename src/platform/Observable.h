#pragma once

#include "platform/Dispatch.h"

#include <QCoreApplication>
#include <QPointer>
#include <functional>
#include <map>
#include <memory>
#include <mutex>

namespace qv {

// A published value: subscribers get the current value when they subscribe and then every
// value set, always on the main thread. Reads are safe from any thread.
template <typename T> class Observable {
public:
    using Token = quint64;
    using Handler = std::function<void(const T&)>;

    explicit Observable(T initial = T{}) : state_(std::make_shared<State>()) {
        state_->value = std::move(initial);
    }

    T get() const {
        const std::lock_guard lock(state_->mutex);
        return state_->value;
    }

    // Every set is delivered, equal or not. Off the main thread it is handed to the main
    // thread, so subscribers always run there.
    void set(T value) {
        if (!dispatch::isMainThread()) {
            dispatch::onMain([state = state_, value = std::move(value)]() mutable {
                setOnMain(state, std::move(value));
            });
            return;
        }
        setOnMain(state_, std::move(value));
    }

    // `context`, when given, ends the subscription when it is destroyed.
    Token subscribe(Handler handler, QObject* context = nullptr) {
        Token token = 0;
        {
            const std::lock_guard lock(state_->mutex);
            token = ++state_->nextToken;
            state_->handlers[token] =
                Entry{std::move(handler), QPointer<QObject>(context), context != nullptr};
        }
        auto deliverCurrent = [state = state_, token] {
            Entry entry;
            T value;
            {
                const std::lock_guard lock(state->mutex);
                const auto it = state->handlers.find(token);
                if (it == state->handlers.end())
                    return;
                entry = it->second;
                value = state->value;
            }
            if (entry.hasContext && entry.context.isNull())
                return;
            entry.handler(value);
        };
        if (dispatch::isMainThread())
            deliverCurrent();
        else
            dispatch::onMain(deliverCurrent);
        return token;
    }

    void unsubscribe(Token token) {
        const std::lock_guard lock(state_->mutex);
        state_->handlers.erase(token);
    }

private:
    struct Entry {
        Handler handler;
        QPointer<QObject> context;
        bool hasContext = false;
    };
    struct State {
        mutable std::mutex mutex;
        T value{};
        std::map<Token, Entry> handlers;
        Token nextToken = 0;
    };

    static void setOnMain(const std::shared_ptr<State>& state, T value) {
        std::map<Token, Entry> handlers;
        {
            const std::lock_guard lock(state->mutex);
            state->value = value;
            // Drop subscriptions whose context is gone.
            for (auto it = state->handlers.begin(); it != state->handlers.end();) {
                if (it->second.hasContext && it->second.context.isNull())
                    it = state->handlers.erase(it);
                else
                    ++it;
            }
            handlers = state->handlers;
        }
        for (const auto& [token, entry] : handlers)
            entry.handler(value);
    }

    std::shared_ptr<State> state_;
};

} // namespace qv
