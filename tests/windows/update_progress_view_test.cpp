/*
 * Checks the move window in two stages: what it shows before any step has run, and what happens
 * once it is shown and the event loop turns. The second test logs the step callbacks and the
 * clock's pauses in one list, so their relative order can be compared. Both tests use the
 * process-wide clock, which the fixture speeds up and restores.
 */
#include "app/L10n.h"
#include "platform/Bundle.h"
#include "platform/Clock.h"
#include "support/temp_home.h"
#include "support/wait_until.h"
#include "windows/UpdateProgressView.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QLabel>
#include <gtest/gtest.h>
#include <mutex>

using qv::L10n;
using qv::UpdateProgressView;

namespace {

class MoveWindow : public ::testing::Test {
protected:
    void SetUp() override {
        qv::Bundle::setBundlePathForTesting(qEnvironmentVariable("QV_BUNDLE_DIR"));
        qv::Clock::shared().setScale(0.01);
    }
    void TearDown() override {
        // The clock outlives the test and the observer captures the test's locals, so neither the
        // observer nor the scale may carry over.
        qv::Clock::shared().setPauseObserver({});
        qv::Clock::shared().setScale(1.0);
    }
    qvtest::TempHome home;
};

bool spinUntil(const std::function<bool()>& done, int ms = 60000) {
    return qvtest::waitUntil(done, ms);
}

} // namespace

TEST_F(MoveWindow, TitleAndIconFollowTheOldCopy) {
    for (const bool hasOld : {false, true}) {
        qv::MoveToApplicationsWindow window(hasOld, [] {}, {});
        EXPECT_EQ(window.windowTitle(), L10n::tr(hasOld ? "window.updating" : "window.installing"));
        EXPECT_EQ(window.view()->title(),
                  L10n::tr(hasOld ? "update.title_update" : "update.title_install"));
        EXPECT_EQ(window.view()->iconName(),
                  hasOld ? "arrow.triangle.2.circlepath.circle.fill" : "bolt.circle.fill");
        EXPECT_EQ(window.view()->step(), L10n::tr("update.preparing"));
        EXPECT_EQ(window.view()->percentText(), "0%");
        EXPECT_FALSE(window.windowFlags() & Qt::WindowCloseButtonHint);
        EXPECT_EQ(window.size(), QSize(480, 260));
    }
}

TEST_F(MoveWindow, StepsRunInOrderThenReadyOnce) {
    std::mutex mutex;
    QStringList events;
    auto record = [&](const QString& what) {
        const std::lock_guard lock(mutex);
        events << what;
    };
    // The expected values are 1.5, 0.5 and 0.6 although the scale is 0.01: the observer has to get
    // the unscaled seconds.
    qv::Clock::shared().setPauseObserver(
        [&](double seconds) { record("pause " + QString::number(seconds)); });
    UpdateProgressView::Actions actions;
    actions.stopInstalledCopy = [&] { record("stop copy"); };
    actions.unloadLaunchAgent = [&] { record("unload agent"); };
    int ready = 0;
    QStringList seen;
    qv::MoveToApplicationsWindow window(
        false, [&] { ++ready; }, actions);
    auto* view = window.view();
    window.show();
    ASSERT_TRUE(spinUntil([&] {
        // Samples on each poll and keeps only changes, so a short-lived percentage can be missed;
        // the check at the end allows for gaps.
        const QString shown = view->percentText();
        if (seen.isEmpty() || seen.back() != shown)
            seen << shown;
        return ready > 0;
    }));
    // The condition never holds, so this keeps waiting for a while to catch a second ready call.
    spinUntil([] { return false; }, 100);
    EXPECT_EQ(ready, 1);
    EXPECT_TRUE(view->done());
    EXPECT_EQ(view->percentText(), "100%");
    EXPECT_EQ(view->findChild<QLabel*>("step")->text(), "✓ " + L10n::tr("update.ready"));
    EXPECT_EQ(events,
              (QStringList{"stop copy", "pause 1.5", "unload agent", "pause 0.5", "pause 0.6"}));
    // Never backwards: each shown percentage is one of the steps', in their order.
    QStringList order{"0%", "30%", "70%", "100%"};
    for (const QString& shown : seen) {
        ASSERT_TRUE(order.contains(shown)) << shown;
        // Drops the steps already passed but keeps the current one: after "70%" only "70%" and
        // "100%" remain, and a later "30%" fails.
        order = order.mid(order.indexOf(shown));
    }
}
