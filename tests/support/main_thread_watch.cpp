#include "support/main_thread_watch.h"

#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <sys/syscall.h>
#include <unistd.h>

namespace qvtest {

namespace {

qint64 threadCpuNs() {
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return qint64(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

qint64 monotonicNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// The first line of a small /proc file, or "" when it cannot be read.
std::string firstLine(const char* path) {
    std::FILE* file = std::fopen(path, "re");
    if (!file)
        return {};
    char line[512];
    const bool read = std::fgets(line, sizeof line, file) != nullptr;
    std::fclose(file);
    return read ? std::string(line) : std::string();
}

// One look at the thread: whether it sleeps (state S, not the disk's D), the call it sleeps
// in, and how many times it has run on a core so far, which stays the same for as long as
// one sleep lasts.
struct Look {
    bool sleeping = false;
    bool countsAsBlocking = false;
    std::string call; // the call and its arguments, as /proc gives them
    unsigned long long timesRun = 0;
};

Look lookAt(pid_t thread) {
    Look look;
    char path[96];
    std::snprintf(path, sizeof path, "/proc/self/task/%d/stat", int(thread));
    const std::string stat = firstLine(path);
    const auto close = stat.rfind(')');
    look.sleeping = close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'S';
    std::snprintf(path, sizeof path, "/proc/self/task/%d/schedstat", int(thread));
    std::sscanf(firstLine(path).c_str(), "%*s %*s %llu", &look.timesRun);
    std::snprintf(path, sizeof path, "/proc/self/task/%d/syscall", int(thread));
    look.call = firstLine(path);
    long number = -1;
    if (std::sscanf(look.call.c_str(), "%ld", &number) == 1) {
        // A lock or a sleep of its own is not a wait for another process: a slow machine
        // lengthens both.
        look.countsAsBlocking = number >= 0 && number != SYS_futex && number != SYS_nanosleep &&
                                number != SYS_clock_nanosleep;
    } else {
        // Where the kernel does not say the call, every sleep counts.
        look.countsAsBlocking = true;
    }
    return look;
}

} // namespace

MainThreadWatch::MainThreadWatch(int intervalMs) : thread_(pid_t(::syscall(SYS_gettid))) {
    timer_.setTimerType(Qt::PreciseTimer);
    QObject::connect(&timer_, &QTimer::timeout, [this] {
        const qint64 cpu = threadCpuNs();
        longestBusyNs_ = std::max(longestBusyNs_, cpu - lastCpuNs_);
        lastCpuNs_ = cpu;
        ++turns_;
    });
    restart();
    timer_.start(intervalMs);
    sampler_ = std::thread([this] {
        while (!stopping_.load())
            sample();
    });
}

qint64 MainThreadWatch::longestBusyMs() const {
    qint64 longest = longestBusyNs_;
    if (pid_t(::syscall(SYS_gettid)) == thread_ && timer_.isActive())
        longest = std::max(longest, threadCpuNs() - lastCpuNs_);
    return longest / 1'000'000;
}

MainThreadWatch::~MainThreadWatch() {
    stop();
}

void MainThreadWatch::stop() {
    if (timer_.isActive() && pid_t(::syscall(SYS_gettid)) == thread_)
        longestBusyNs_ = std::max(longestBusyNs_, threadCpuNs() - lastCpuNs_);
    timer_.stop();
    stopping_ = true;
    if (sampler_.joinable())
        sampler_.join();
}

void MainThreadWatch::restart() {
    lastCpuNs_ = threadCpuNs();
    longestBusyNs_ = 0;
    ++generation_;
    longestBlockedNs_ = 0;
}

// Follows one sleep of the thread from look to look until it ends, or until stop() or
// restart(), and keeps its length when it was a blocking call.
void MainThreadWatch::sample() {
    const int generation = generation_.load();
    const Look first = lookAt(thread_);
    const qint64 began = monotonicNs();
    if (!first.sleeping || !first.countsAsBlocking) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        return;
    }
    for (;;) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        const Look now = lookAt(thread_);
        const qint64 seen = monotonicNs();
        if (!now.sleeping || now.timesRun != first.timesRun || now.call != first.call ||
            stopping_.load() || generation_.load() != generation)
            return;
        // Still in the same call, without having run since: blocked all this while.
        qint64 longest = longestBlockedNs_.load();
        while (seen - began > longest &&
               !longestBlockedNs_.compare_exchange_weak(longest, seen - began)) {
        }
    }
}

} // namespace qvtest
