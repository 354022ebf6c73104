/*
 * Checks how observable values and named notifications reach their subscribers, which must happen
 * on the main thread whichever thread set or posted them. What is set or posted on the main thread
 * has arrived when the call returns, so those tests compare at once. What comes from a worker
 * needs the main event loop to run, so those tests wait in spinUntil. A subscription ends by its
 * token or with its context object.
 */
#include "platform/Dispatch.h"
#include "platform/NotificationCenter.h"
#include "platform/Observable.h"
#include "support/wait_until.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QThread>
#include <atomic>
#include <gtest/gtest.h>
#include <vector>

namespace {

// Runs the event loop until `done` or two seconds pass.
bool spinUntil(const std::function<bool()>& done) {
    return qvtest::waitUntil(done, 2000);
}

} // namespace

TEST(Observable, NewSubscriberGetsCurrentValueThenChanges) {
    qv::Observable<int> value(7);
    std::vector<int> seen;
    value.subscribe([&](const int& v) { seen.push_back(v); });
    value.set(8);
    value.set(8);
    // 7 comes from subscribing. The second 8 is delivered although the value did not change: equal
    // values are not filtered out.
    EXPECT_EQ(seen, (std::vector<int>{7, 8, 8}));
}

TEST(Observable, SetFromWorkerIsDeliveredOnMainThread) {
    qv::Observable<QString> value;
    std::vector<QString> seen;
    std::atomic<bool> onMain{true};
    value.subscribe([&](const QString& v) {
        // Joined with the earlier result, so one delivery on a wrong thread stays recorded.
        onMain = onMain && qv::dispatch::isMainThread();
        seen.push_back(v);
    });
    std::atomic<bool> started{false};
    qv::dispatch::onGlobal(qv::dispatch::Qos::Utility, [&] {
        value.set("from worker");
        started = true;
    });
    // The first of the two is the empty string delivered on subscribing; the worker's value is the
    // second.
    ASSERT_TRUE(spinUntil([&] { return seen.size() == 2; }));
    EXPECT_TRUE(onMain);
    EXPECT_EQ(seen.back(), "from worker");
    EXPECT_EQ(value.get(), "from worker");
}

TEST(Observable, UnsubscribeAndContextEndDelivery) {
    qv::Observable<int> value(0);
    int a = 0;
    int b = 0;
    const auto token = value.subscribe([&](const int&) { ++a; });
    auto context = std::make_unique<QObject>();
    value.subscribe([&](const int&) { ++b; }, context.get());
    value.unsubscribe(token);
    context.reset();
    // Both counters are already 1 from the delivery on subscribing. This change comes after both
    // subscriptions ended and must not add to them.
    value.set(1);
    EXPECT_EQ(a, 1);
    EXPECT_EQ(b, 1);
}

TEST(NotificationCenter, DeliversByNameOnMainThread) {
    auto& center = qv::NotificationCenter::shared();
    std::vector<qv::Notification> seen;
    std::atomic<bool> onMain{true};
    // Declared after what the observer writes to, so it is destroyed first and ends the
    // observation while they still exist. The center is shared by the whole process.
    QObject context;
    center.observe("GatewayManager.willRestart", &context, [&](const qv::Notification& n) {
        onMain = onMain && qv::dispatch::isMainThread();
        seen.push_back(n);
    });
    center.post("GatewayManager.didRestart");
    center.post("GatewayManager.willRestart", {}, {{"estimatedSeconds", 6}});
    EXPECT_EQ(seen.size(), 1u); // a post on the main thread is delivered before it returns
    qv::dispatch::onGlobal(qv::dispatch::Qos::Utility,
                           [&] { center.post("GatewayManager.willRestart", "worker"); });
    ASSERT_TRUE(spinUntil([&] { return seen.size() == 2; }));
    EXPECT_TRUE(onMain);
    EXPECT_EQ(seen[0].userInfo.value("estimatedSeconds").toInt(), 6);
    EXPECT_EQ(seen[1].object.toString(), "worker");
}

TEST(NotificationCenter, ObserverGoneWithItsContext) {
    auto& center = qv::NotificationCenter::shared();
    int calls = 0;
    {
        QObject context;
        center.observe("L10n.languageChanged", &context, [&](const qv::Notification&) { ++calls; });
        center.post("L10n.languageChanged", "en");
    }
    center.post("L10n.languageChanged", "en");
    EXPECT_EQ(calls, 1);
}

TEST(Dispatch, MainAfterWaitsThroughTheClock) {
    bool fired = false;
    QElapsedTimer timer;
    timer.start();
    qv::dispatch::onMainAfter(0.2, [&] { fired = true; });
    ASSERT_TRUE(spinUntil([&] { return fired; }));
    // Less than the 200 ms asked for, because a timer may fire a little early.
    EXPECT_GE(timer.elapsed(), 150);
}
