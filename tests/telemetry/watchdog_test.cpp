#include "guardian/GuardianManager.h"
#include "guardian/GuardianWatchdog.h"
#include "platform/Clock.h"
#include "qvservice/Service.h"
#include "telemetry_support.h"

#include <QTemporaryDir>
#include <atomic>
#include <gtest/gtest.h>
#include <mutex>

using qv::GuardianWatchdog;

namespace {

// The guardian's side as the watchdog sees it: an offline count and a repair flag under
// one lock, and a repair that the test scripts.
struct Guardian {
    std::mutex lock;
    int offline = 0;
    bool repairing = false;
    std::atomic<int> repairs{0};
    std::atomic<int> flushes{0};
    std::function<bool()> alive = [] { return false; };
    std::function<void()> repair = [] {};

    GuardianWatchdog::Hooks hooks(const QString& logPath) {
        GuardianWatchdog::Hooks h;
        h.logPath = logPath;
        h.flush = [this] { ++flushes; };
        h.isMainInstanceAlive = [this] { return alive(); };
        h.offlineSeconds = [this] {
            const std::lock_guard guard(lock);
            return offline;
        };
        h.setOfflineSeconds = [this](qint64 n) {
            const std::lock_guard guard(lock);
            offline = n;
        };
        h.beginRepair = [this] {
            const std::lock_guard guard(lock);
            if (repairing)
                return false;
            repairing = true;
            return true;
        };
        h.performRepair = [this] {
            ++repairs;
            repair();
        };
        return h;
    }
    int offlineSeconds() {
        const std::lock_guard guard(lock);
        return offline;
    }
    void endRepair(bool recovered) {
        const std::lock_guard guard(lock);
        if (recovered)
            offline = 0;
        repairing = false;
    }
};

class Watchdog : public ::testing::Test {
protected:
    void SetUp() override { qv::Clock::shared().setScale(0.001); }
    void TearDown() override { qv::Clock::shared().setScale(1); }
    QTemporaryDir dir;
};

} // namespace

TEST_F(Watchdog, CountsFailedProbesAndRepairsAtTwoMinutes) {
    Guardian g;
    g.repair = [&] { g.endRepair(false); };
    GuardianWatchdog w(g.hooks(dir.filePath("gateway.log")));
    w.firstCycle();
    EXPECT_EQ(g.flushes, 1);
    for (const int expected : {30, 60, 90}) {
        w.cycle();
        EXPECT_EQ(g.offline, expected);
        EXPECT_EQ(g.repairs, 0);
    }
    w.cycle();
    EXPECT_EQ(g.offline, 120);
    EXPECT_EQ(g.repairs, 1);
    // A failed repair leaves the count: the next cycle repairs again.
    w.cycle();
    EXPECT_EQ(g.offline, 150);
    EXPECT_EQ(g.repairs, 2);
    EXPECT_EQ(g.flushes, 6);
}

TEST_F(Watchdog, NoSecondRepairWhileOneRunsAndASuccessResets) {
    Guardian g;
    GuardianWatchdog w(g.hooks(dir.filePath("gateway.log")));
    // A manual repair holds the flag: the count grows, no repair starts.
    {
        const std::lock_guard guard(g.lock);
        g.repairing = true;
    }
    for (int i = 0; i < 6; ++i)
        w.cycle();
    EXPECT_EQ(g.offline, 180);
    EXPECT_EQ(g.repairs, 0);
    g.endRepair(false);
    g.repair = [&] { g.endRepair(true); };
    w.cycle();
    EXPECT_EQ(g.repairs, 1);
    EXPECT_EQ(g.offline, 0);
    // Down once, then up: the count goes back to 0.
    w.cycle();
    EXPECT_EQ(g.offline, 30);
    g.alive = [] { return true; };
    w.cycle();
    EXPECT_EQ(g.offline, 0);
}

// The real thread and the real probe: the main gateway answers, is killed, and after 120 s
// of (sped-up) time exactly one repair runs at a time.
TEST_F(Watchdog, ThreadRepairsAKilledGatewayOnceAtATime) {
    auto gateway = std::make_unique<qvservice::Service>(qvservice::ServiceOptions{.port = 8789});
    if (!gateway->start())
        GTEST_SKIP() << "port 8789 is taken: " << gateway->lastError();
    ASSERT_TRUE(qv::GuardianManager::isMainInstanceAlive());

    // The thread outlives the test, so everything it touches does too.
    struct Shared {
        Guardian g;
        std::atomic<int> concurrent{0};
        std::atomic<int> mostConcurrent{0};
        std::atomic<int> releasedRepairs{0};
    };
    auto* s = new Shared;
    s->g.alive = [] { return qv::GuardianManager::isMainInstanceAlive(); };
    s->g.repair = [s] {
        const int now = ++s->concurrent;
        s->mostConcurrent = std::max(s->mostConcurrent.load(), now);
        // Each repair waits for the test to let it end; the third one never ends, which
        // parks the thread for the rest of the process.
        const int mine = s->g.repairs;
        while (s->releasedRepairs < mine)
            QThread::msleep(5);
        --s->concurrent;
        s->g.endRepair(false);
    };
    auto* w = new GuardianWatchdog(s->g.hooks(dir.filePath("gateway.log")));
    w->start();
    // Alive for a few cycles: nothing counted.
    QThread::msleep(300);
    EXPECT_EQ(s->g.offlineSeconds(), 0);
    gateway.reset();
    ASSERT_TRUE(qvtest::waitUntil([&] { return s->g.repairs == 1; }, 20000));
    EXPECT_GE(s->g.offlineSeconds(), 120);
    // While it runs, the thread is inside the repair: no cycle, no second repair.
    QThread::msleep(300);
    EXPECT_EQ(s->g.repairs, 1);
    s->releasedRepairs = 1;
    // The repair failed and the gateway is still down: the next cycle repairs again.
    ASSERT_TRUE(qvtest::waitUntil([&] { return s->g.repairs == 2; }, 20000));
    EXPECT_EQ(s->mostConcurrent, 1);
    EXPECT_GE(s->g.offlineSeconds(), 150);
}
