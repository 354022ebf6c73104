/*
 * Delivers named notifications to the handlers registered for the name, on the main thread
 * whichever thread posts. One mutex guards the observer map and the token counter, and deliver()
 * holds it only while it copies the matching handlers out.
 */
#include "platform/NotificationCenter.h"

#include "platform/Dispatch.h"

#include <vector>

namespace qv {

NotificationCenter& NotificationCenter::shared() {
    static NotificationCenter center;
    return center;
}

void NotificationCenter::post(const QString& name, const QVariant& object,
                              const QVariantMap& userInfo) {
    Notification notification{name, object, userInfo};
    if (dispatch::isMainThread()) {
        deliver(notification);
        return;
    }
    // The queued call owns its own copy of the notification, so the caller's arguments need not
    // outlive post().
    dispatch::onMain([this, notification = std::move(notification)] { deliver(notification); });
}

NotificationCenter::Token NotificationCenter::observe(const QString& name, QObject* context,
                                                      Handler handler) {
    const std::lock_guard lock(mutex_);
    // The first token is 1. The map is walked in token order, so handlers of one name run in the
    // order they were registered.
    const Token token = ++nextToken_;
    observers_[token] =
        Entry{name, std::move(handler), QPointer<QObject>(context), context != nullptr};
    return token;
}

void NotificationCenter::removeObserver(Token token) {
    const std::lock_guard lock(mutex_);
    observers_.erase(token);
}

void NotificationCenter::deliver(const Notification& notification) {
    std::vector<Handler> handlers;
    {
        const std::lock_guard lock(mutex_);
        for (auto it = observers_.begin(); it != observers_.end();) {
            // A destroyed context ends its observer here, at the next delivery of any name, not at
            // the moment of destruction.
            if (it->second.hasContext && it->second.context.isNull()) {
                it = observers_.erase(it);
                continue;
            }
            if (it->second.name == notification.name)
                handlers.push_back(it->second.handler);
            ++it;
        }
    }
    // Handlers run outside the lock: they may post or observe in turn.
    for (const auto& handler : handlers)
        handler(notification);
}

} // namespace qv
