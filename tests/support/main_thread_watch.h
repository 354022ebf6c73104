#pragma once

#include <QElapsedTimer>
#include <QTimer>

namespace qvtest {

// Ticks on the thread that makes it and keeps the longest time that thread stood still
// between two ticks: the wall time less what it spent waiting for a core. So a busy machine
// does not count, while both a busy loop and a blocking wait of the thread do.
class MainThreadWatch {
public:
    explicit MainThreadWatch(int intervalMs = 10);
    MainThreadWatch(const MainThreadWatch&) = delete;
    MainThreadWatch& operator=(const MainThreadWatch&) = delete;

    qint64 longestStillMs() const { return longestNs_ / 1'000'000; }
    int turns() const { return turns_; }
    void stop() { timer_.stop(); }
    // Forgets what was seen so far: for a test that holds the thread on purpose.
    void restart();

private:
    QTimer timer_;
    QElapsedTimer wall_;
    qint64 lastWaitNs_ = 0;
    qint64 longestNs_ = 0;
    int turns_ = 0;
};

} // namespace qvtest
