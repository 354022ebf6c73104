#pragma once

#include <condition_variable>
#include <functional>
#include <mutex>

class QEventLoop;

namespace qv {

// Stops a flow that runs on a worker thread from any other thread: its pauses end early
// and a wait in a local event loop is woken, so a cancelled flow never sits out a long
// network wait before it notices.
class CancelToken {
public:
    CancelToken() = default;
    CancelToken(const CancelToken&) = delete;
    CancelToken& operator=(const CancelToken&) = delete;

    // Any thread.
    void cancel();
    bool isCancelled() const;

    // A pause through the clock seam that ends early on cancel; false when cancelled.
    bool sleep(double seconds);

    // The event loop the worker is waiting in, woken by cancel(); pass nullptr when the
    // wait is over. The loop must live on the registering thread.
    void setWaitingLoop(QEventLoop* loop);

private:
    mutable std::mutex mutex_;
    std::condition_variable wake_;
    bool cancelled_ = false;
    QEventLoop* loop_ = nullptr;
};

} // namespace qv
