/*
 * Carries a cancel from one thread to a worker that is pausing or waiting in an event loop. One
 * mutex guards both the flag and the registered loop, so a cancel either finds the loop or leaves
 * the flag for the registration to see.
 */
#include "platform/CancelToken.h"

#include "platform/Clock.h"

#include <QEventLoop>
#include <QMetaObject>
#include <chrono>

namespace qv {

void CancelToken::cancel() {
    const std::lock_guard lock(mutex_);
    if (cancelled_)
        return;
    cancelled_ = true;
    wake_.notify_all();
    // The loop is alive while registered: it is unregistered under this lock.
    if (loop_ != nullptr)
        QMetaObject::invokeMethod(loop_, "quit", Qt::QueuedConnection);
}

bool CancelToken::isCancelled() const {
    const std::lock_guard lock(mutex_);
    return cancelled_;
}

bool CancelToken::sleep(double seconds) {
    bool cancelled = false;
    Clock::shared().sleep(seconds, [this, &cancelled](int milliseconds) {
        std::unique_lock lock(mutex_);
        wake_.wait_for(lock, std::chrono::milliseconds(milliseconds),
                       [this] { return cancelled_; });
        cancelled = cancelled_;
    });
    // A pause scaled to 0 ms never runs the callback, so the flag is asked once more here.
    return !cancelled && !isCancelled();
}

void CancelToken::setWaitingLoop(QEventLoop* loop) {
    const std::lock_guard lock(mutex_);
    loop_ = loop;
    if (loop != nullptr && cancelled_)
        QMetaObject::invokeMethod(loop, "quit", Qt::QueuedConnection);
}

} // namespace qv
