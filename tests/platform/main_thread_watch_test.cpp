// The watch that interface tests hold the main thread to: it sees the thread work, or sit in
// a call that waits for another process, and not the time that a busy machine, a lock or a
// sleep of the thread's own take.
#include "support/main_thread_watch.h"
#include "support/wait_until.h"

#include <QElapsedTimer>
#include <chrono>
#include <ctime>
#include <functional>
#include <gtest/gtest.h>
#include <mutex>
#include <thread>
#include <unistd.h>

namespace {

using namespace std::chrono_literals;

qint64 threadCpuMs() {
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return qint64(now.tv_sec) * 1000 + now.tv_nsec / 1'000'000;
}

} // namespace

TEST(MainThreadWatch, SeesWorkAndBlockingCallsButNotWaitsForTheMachine) {
    int pipeEnds[2];
    ASSERT_EQ(::pipe(pipeEnds), 0);
    std::mutex lock;
    const struct Case {
        const char* name;
        std::function<void()> hold; // holds the thread for about a second
        bool busy;
        bool blocked;
    } cases[] = {
        {"a second of work",
         [] {
             const qint64 start = threadCpuMs();
             volatile unsigned sink = 0;
             while (threadCpuMs() - start < 1000)
                 sink = sink + 1;
         },
         true, false},
        {"a read that waits a second for another thread's write",
         [&] {
             std::thread writer([&] {
                 std::this_thread::sleep_for(1s);
                 ASSERT_EQ(::write(pipeEnds[1], "x", 1), 1);
             });
             char byte = 0;
             EXPECT_EQ(::read(pipeEnds[0], &byte, 1), 1);
             writer.join();
         },
         false, true},
        {"a second's sleep", [] { std::this_thread::sleep_for(1s); }, false, false},
        {"a lock another thread holds for a second",
         [&] {
             std::atomic<bool> held{false};
             std::thread holder([&] {
                 const std::lock_guard guard(lock);
                 held = true;
                 std::this_thread::sleep_for(1s);
             });
             while (!held)
                 std::this_thread::yield();
             { const std::lock_guard guard(lock); }
             holder.join();
         },
         false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        qvtest::MainThreadWatch watch{5};
        ASSERT_TRUE(qvtest::waitUntil([&] { return watch.turns() >= 3; }, 60000))
            << "the watch's timer never ticked";
        watch.restart();
        c.hold();
        const int turns = watch.turns();
        ASSERT_TRUE(qvtest::waitUntil([&] { return watch.turns() >= turns + 3; }, 60000))
            << "the watch's timer never ticked after the hold";
        watch.stop();
        // A second held is at least half a second seen, however late the watch looked.
        if (c.busy)
            EXPECT_GE(watch.longestBusyMs(), 500);
        else
            EXPECT_LT(watch.longestBusyMs(), 100);
        if (c.blocked)
            EXPECT_GE(watch.longestBlockedMs(), 500);
        else
            EXPECT_LT(watch.longestBlockedMs(), 100);
    }
    ::close(pipeEnds[0]);
    ::close(pipeEnds[1]);
}
