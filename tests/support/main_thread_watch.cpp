#include "support/main_thread_watch.h"

#include <algorithm>
#include <cstdio>

namespace qvtest {

namespace {

// Nanoseconds the calling thread has waited on a run queue; 0 where the kernel keeps no
// such count, which leaves plain wall time.
qint64 runQueueWaitNs() {
    FILE* file = std::fopen("/proc/thread-self/schedstat", "re");
    if (!file)
        return 0;
    unsigned long long running = 0;
    unsigned long long waiting = 0;
    const int read = std::fscanf(file, "%llu %llu", &running, &waiting);
    std::fclose(file);
    return read == 2 ? static_cast<qint64>(waiting) : 0;
}

} // namespace

MainThreadWatch::MainThreadWatch(int intervalMs) {
    timer_.setTimerType(Qt::PreciseTimer);
    QObject::connect(&timer_, &QTimer::timeout, [this] {
        const qint64 wait = runQueueWaitNs();
        const qint64 still = wall_.nsecsElapsed() - (wait - lastWaitNs_);
        wall_.start();
        lastWaitNs_ = wait;
        longestNs_ = std::max(longestNs_, still);
        ++turns_;
    });
    restart();
    timer_.start(intervalMs);
}

void MainThreadWatch::restart() {
    lastWaitNs_ = runQueueWaitNs();
    longestNs_ = 0;
    wall_.start();
}

} // namespace qvtest
