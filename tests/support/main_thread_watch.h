#pragma once

#include <QTimer>
#include <QtGlobal>
#include <algorithm>
#include <atomic>
#include <sys/types.h>
#include <thread>

namespace qvtest {

// Watches the thread that makes it for the two ways it can be held up, and keeps the longest
// of each: work (its own CPU time between two ticks of a timer) and a blocking call (one
// call that waits for another process or the network: a read, a poll or a select outside the
// event loop's own short waits). A busy machine adds to neither: the time the thread waits for
// a core, the disk, a lock or a sleep of its own counts in none, so a slow machine does not
// make a thread that turns look still, while a loop over a reply or a blocking read does.
class MainThreadWatch {
public:
    explicit MainThreadWatch(int intervalMs = 10);
    ~MainThreadWatch();
    MainThreadWatch(const MainThreadWatch&) = delete;
    MainThreadWatch& operator=(const MainThreadWatch&) = delete;

    // Asked on the watched thread, this counts the work since its last tick too.
    qint64 longestBusyMs() const;
    qint64 longestBlockedMs() const { return longestBlockedNs_.load() / 1'000'000; }
    // The longer of the two: the longest the thread could not turn for a reason of its own.
    qint64 longestStillMs() const { return std::max(longestBusyMs(), longestBlockedMs()); }
    int turns() const { return turns_; }
    void stop();
    // Forgets what was seen so far: for a test that holds the thread on purpose.
    void restart();

private:
    void sample();

    QTimer timer_;
    qint64 lastCpuNs_ = 0;
    qint64 longestBusyNs_ = 0;
    int turns_ = 0;
    const pid_t thread_;
    std::atomic<qint64> longestBlockedNs_{0};
    std::atomic<int> generation_{0};
    std::atomic<bool> stopping_{false};
    std::thread sampler_;
};

} // namespace qvtest
