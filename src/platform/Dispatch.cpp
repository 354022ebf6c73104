#include "platform/Dispatch.h"

#include "platform/Clock.h"

#include <QCoreApplication>
#include <QThread>
#include <QThreadPool>
#include <QTimer>

namespace qv::dispatch {

namespace {

QThreadPool& pool() {
    // Restarts, probes and child processes block for seconds; a pool sized to the core
    // count would let two of them starve everything else. Never destroyed: its destructor
    // would wait at exit for blocking work that may still be running.
    static QThreadPool* const instance = [] {
        auto* p = new QThreadPool;
        p->setMaxThreadCount(64);
        p->setExpiryTimeout(30000);
        return p;
    }();
    return *instance;
}

int priorityOf(Qos qos) {
    switch (qos) {
    case Qos::Background:
        return 0;
    case Qos::Utility:
        return 1;
    case Qos::Default:
        return 2;
    case Qos::UserInitiated:
        return 3;
    }
    return 1;
}

} // namespace

bool isMainThread() {
    const auto* app = QCoreApplication::instance();
    return app != nullptr && QThread::currentThread() == app->thread();
}

void onMain(std::function<void()> fn) {
    auto* app = QCoreApplication::instance();
    if (app == nullptr)
        return;
    QMetaObject::invokeMethod(app, std::move(fn), Qt::QueuedConnection);
}

void onMainAfter(double seconds, std::function<void()> fn) {
    const int ms = Clock::shared().timerMilliseconds(seconds);
    onMain([ms, fn = std::move(fn)]() mutable {
        QTimer::singleShot(ms, QCoreApplication::instance(), std::move(fn));
    });
}

void onGlobal(Qos qos, std::function<void()> fn) {
    pool().start(std::move(fn), priorityOf(qos));
}

void onMainSync(const std::function<void()>& fn) {
    if (isMainThread()) {
        fn();
        return;
    }
    auto* app = QCoreApplication::instance();
    if (app == nullptr)
        return;
    QMetaObject::invokeMethod(app, fn, Qt::BlockingQueuedConnection);
}

} // namespace qv::dispatch
