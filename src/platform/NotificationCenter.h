#pragma once

#include <QObject>
#include <QPointer>
#include <QString>
#include <QVariant>
#include <functional>
#include <map>
#include <mutex>

namespace qv {

struct Notification {
    QString name;
    QVariant object;
    QVariantMap userInfo;
};

// Process-local notifications by name. Observers always run on the main thread: a post
// from the main thread is delivered before it returns, a post from elsewhere is queued.
class NotificationCenter {
public:
    using Token = quint64;
    using Handler = std::function<void(const Notification&)>;

    static NotificationCenter& shared();

    void post(const QString& name, const QVariant& object = {}, const QVariantMap& userInfo = {});
    // `context`, when given, removes the observer when it is destroyed.
    Token observe(const QString& name, QObject* context, Handler handler);
    void removeObserver(Token token);

private:
    NotificationCenter() = default;
    void deliver(const Notification& notification);

    struct Entry {
        QString name;
        Handler handler;
        QPointer<QObject> context;
        bool hasContext = false;
    };
    std::mutex mutex_;
    std::map<Token, Entry> observers_;
    Token nextToken_ = 0;
};

} // namespace qv
