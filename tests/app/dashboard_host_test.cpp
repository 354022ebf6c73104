// The application's side of the dashboard's process, against a stand-in process that logs
// what it reads: started on first show only, state and notifications passed on with their
// types, requests answered, the end of the process negotiated so no show is lost, and a
// process that dies cleaned up after.
#include "account/UserInfoStore.h"
#include "app/Dashboard.h"
#include "platform/Bundle.h"
#include "platform/Clock.h"
#include "platform/Log.h"
#include "platform/NotificationCenter.h"
#include "support/wait_until.h"

#include <QClipboard>
#include <QDir>
#include <QFile>
#include <QGuiApplication>
#include <QTemporaryDir>
#include <QUrl>
#include <gtest/gtest.h>
#include <mutex>
#include <signal.h>

using qvtest::waitUntil;

namespace {

class DashboardHostTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(bundle_.isValid());
        const QString macos = bundle_.path() + "/Fake.app/Contents/MacOS";
        ASSERT_TRUE(QDir().mkpath(macos));
        ASSERT_TRUE(QFile::link(QStringLiteral(QV_FAKE_DASHBOARD), macos + "/QuorvaneDashboard"));
        qv::Bundle::setBundlePathForTesting(bundle_.path() + "/Fake.app");
        qv::setLogObserver([this](const QString& line) {
            const std::lock_guard guard(mutex_);
            lines_ << line;
        });
        qv::Dashboard::setURLRouter([this](const QUrl& url) { routed_ << url; });
    }

    void TearDown() override {
        qv::Dashboard::release();
        qv::Dashboard::setURLRouter({});
        qv::setLogObserver({});
        qv::Bundle::setBundlePathForTesting({});
        qv::Clock::shared().setScale(1.0);
    }

    bool loggedContaining(const QString& text) {
        const std::lock_guard guard(mutex_);
        for (const QString& line : lines_)
            if (line.contains(text))
                return true;
        return false;
    }
    int count(const QString& prefix) {
        const std::lock_guard guard(mutex_);
        int n = 0;
        for (const QString& line : lines_)
            n += line.startsWith(prefix) ? 1 : 0;
        return n;
    }
    bool logged(const QString& prefix) { return count(prefix) > 0; }

    QVariant evaluate(const QString& script) {
        QVariant answer;
        bool done = false;
        qv::Dashboard::evaluateJavaScript(script, [&](const QVariant& value) {
            answer = value;
            done = true;
        });
        EXPECT_TRUE(waitUntil([&] { return done; }, 10000)) << script;
        return answer;
    }

    QTemporaryDir bundle_;
    std::mutex mutex_;
    QStringList lines_;
    QList<QUrl> routed_;
};

TEST_F(DashboardHostTest, StartsOnFirstShowAndCarriesStateRequestsAndNotifications) {
    EXPECT_FALSE(qv::Dashboard::isRunning());
    EXPECT_FALSE(evaluate("1 + 1").isValid()) << "nothing runs, so nothing is evaluated";
    EXPECT_FALSE(qv::Dashboard::isRunning()) << "an evaluation never starts the process";

    qv::Clock::shared().setScale(0.25);
    qv::UserInfoStore::shared().balance.set("1,234");
    qv::Dashboard::show();
    EXPECT_TRUE(qv::Dashboard::isRunning());
    ASSERT_TRUE(waitUntil([&] { return logged("[FakeDashboard] got show"); }, 10000));
    EXPECT_TRUE(logged("[FakeDashboard] started ")) << "its lines reach the application's log";
    EXPECT_EQ(evaluate("state:balance").toString(), "1,234") << "the state goes first";
    qv::UserInfoStore::shared().balance.set("999");
    EXPECT_EQ(evaluate("state:balance").toString(), "999") << "and again on every change";
    EXPECT_EQ(evaluate("env:QUORVANE_CLOCK_SCALE").toString(), "0.25");

    // An integer stays an integer: the restart overlay tells a count from anything else.
    qv::NotificationCenter::shared().post("GatewayManager.willRestart", {},
                                          {{"estimatedSeconds", 7}});
    qv::NotificationCenter::shared().post("GatewayManager.unrelated");
    bool onChatPage = false;
    qv::Dashboard::runOnChatPage([&] { onChatPage = true; });
    ASSERT_TRUE(waitUntil([&] { return onChatPage; }, 10000));
    EXPECT_TRUE(loggedContaining("name=GatewayManager.willRestart estimatedSeconds=int:7"));
    EXPECT_FALSE(loggedContaining("name=GatewayManager.unrelated"));

    evaluate("route:quorvane://skill/use/meeting-minutes");
    ASSERT_TRUE(waitUntil([&] { return !routed_.isEmpty(); }, 5000));
    EXPECT_EQ(routed_.front(), QUrl("quorvane://skill/use/meeting-minutes"));
    evaluate("copy:invite text");
    ASSERT_TRUE(
        waitUntil([] { return QGuiApplication::clipboard()->text() == "invite text"; }, 5000))
        << "the application holds the copied text, not the process that may end";
}

TEST_F(DashboardHostTest, RelayedLinesAreEscapedOnceAndForgeNothing) {
    qv::Dashboard::show();
    ASSERT_TRUE(waitUntil([&] { return logged("[FakeDashboard] got show"); }, 10000));
    // A text the process logs itself: escaped there, relayed as it was written.
    qv::NotificationCenter::shared().post("GatewayManager.willRestart", {},
                                          {{"estimatedSeconds", "7\n[AppDelegate] forged\x1b"}});
    ASSERT_TRUE(waitUntil(
        [&] { return loggedContaining(R"(estimatedSeconds=QString:7\n[AppDelegate] forged\x1b)"); },
        10000));
    // A line it writes without the log's care: escaped here.
    static const char raw[] = "raw:x\r[AppDelegate] forged\0\x1b";
    evaluate(QString::fromUtf8(raw, sizeof raw - 1));
    ASSERT_TRUE(waitUntil([&] { return logged(R"(x\r[AppDelegate] forged\0\x1b)"); }, 10000));
    EXPECT_FALSE(logged("[AppDelegate] forged"));
    EXPECT_FALSE(loggedContaining(R"(\\)")) << "no escape was escaped again";
}

TEST_F(DashboardHostTest, EndsOnlyWhenNothingSentIsUnreadAndAShowMeanwhileStartsItAgain) {
    qv::Dashboard::show();
    ASSERT_TRUE(waitUntil([&] { return logged("[FakeDashboard] got show"); }, 10000));

    // The request to end crosses a show: the process has not read the show, so it stays.
    qv::Dashboard::evaluateJavaScript("discard", {});
    qv::Dashboard::show();
    ASSERT_TRUE(waitUntil([&] { return count("[FakeDashboard] got show") == 2; }, 10000));
    EXPECT_EQ(evaluate("still here").toString(), "still here");
    EXPECT_FALSE(logged("[FakeDashboard] got exit"));
    EXPECT_TRUE(qv::Dashboard::isRunning());

    // Nothing crosses it now: the process is told to end, and a show while it ends starts a
    // new one that gets the state and the show.
    evaluate("discard");
    ASSERT_TRUE(waitUntil([&] { return logged("[FakeDashboard] got exit"); }, 10000));
    qv::Dashboard::show();
    EXPECT_TRUE(qv::Dashboard::isRunning());
    ASSERT_TRUE(waitUntil([&] { return count("[FakeDashboard] started ") == 2; }, 10000));
    ASSERT_TRUE(waitUntil([&] { return count("[FakeDashboard] got show") == 3; }, 10000));
    EXPECT_EQ(count("[FakeDashboard] got state seq=1"), 2);
    EXPECT_FALSE(logged("[DashboardWindowController] the dashboard's process ended"))
        << "an asked-for end is not reported as a failure";

    // Without a show, an asked-for end leaves nothing running.
    evaluate("discard");
    ASSERT_TRUE(waitUntil([] { return !qv::Dashboard::isRunning(); }, 10000));
    EXPECT_EQ(count("[FakeDashboard] started "), 2);
}

TEST_F(DashboardHostTest, AProcessThatDiesFailsWhatWaitsAndTheNextShowStartsAnother) {
    qv::Dashboard::show();
    ASSERT_TRUE(waitUntil([&] { return logged("[FakeDashboard] got show"); }, 10000));
    EXPECT_FALSE(evaluate("crash").isValid());
    EXPECT_FALSE(qv::Dashboard::isRunning());
    EXPECT_TRUE(logged("[DashboardWindowController] the dashboard's process ended (status 3)"));

    qv::Dashboard::show();
    ASSERT_TRUE(waitUntil([&] { return count("[FakeDashboard] got show") == 2; }, 10000));
    QString pid;
    {
        const std::lock_guard guard(mutex_);
        for (const QString& line : lines_)
            if (line.startsWith("[FakeDashboard] started "))
                pid = line.mid(24);
    }
    // The quit path ends it.
    qv::Dashboard::release();
    EXPECT_FALSE(qv::Dashboard::isRunning());
    EXPECT_TRUE(logged("[FakeDashboard] got exit"));
    EXPECT_NE(::kill(pid.toInt(), 0), 0) << "the process is gone, not left behind";

    // A bundle without the dashboard: the show says why and leaves nothing half started.
    QFile::remove(bundle_.path() + "/Fake.app/Contents/MacOS/QuorvaneDashboard");
    qv::Dashboard::show();
    ASSERT_TRUE(waitUntil([] { return !qv::Dashboard::isRunning(); }, 10000));
    EXPECT_TRUE(logged("[DashboardWindowController] cannot start the dashboard: "));
    EXPECT_FALSE(evaluate("1").isValid());
}

} // namespace
