// The application's side of the dashboard's process, against a stand-in process that logs
// what it reads: started on first show only, state and notifications passed on with their
// types, requests answered, the end of the process negotiated so no show is lost, a process
// that dies or stops answering cleaned up after, one that works slowly waited for, the window's
// mirror and those who read it, the link running on while an alert is open, the web engine's
// sandbox switch for root, and the quit's deadlines.
#include "account/UserInfoStore.h"
#include "app/AppDelegate.h"
#include "app/Dashboard.h"
#include "app/L10n.h"
#include "dashboard/MessageBoxPopover.h"
#include "menu/StatusBarController.h"
#include "platform/Alerts.h"
#include "platform/Bundle.h"
#include "platform/Clock.h"
#include "platform/Log.h"
#include "platform/NotificationCenter.h"
#include "support/scoped_variable.h"
#include "support/temp_home.h"
#include "support/wait_until.h"
#include "updates/VersionChecker.h"

#include <QAction>
#include <QClipboard>
#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QGuiApplication>
#include <QTemporaryDir>
#include <QThread>
#include <QTimer>
#include <QUrl>
#include <gtest/gtest.h>
#include <mutex>
#include <optional>
#include <signal.h>

using qvtest::waitUntil;

namespace {

using qvtest::ScopedVariable;

// Slows a process as a loaded machine does: stopped most of the time, in short turns, while
// the event loop runs. It runs on when this goes.
class Throttle {
public:
    explicit Throttle(pid_t pid) : pid_(pid) {
        timer_.setSingleShot(true);
        QObject::connect(&timer_, &QTimer::timeout, [this] {
            stopped_ = !stopped_;
            ::kill(pid_, stopped_ ? SIGSTOP : SIGCONT);
            timer_.start(stopped_ ? 150 : 50);
        });
        timer_.start(50);
    }
    ~Throttle() {
        timer_.stop();
        ::kill(pid_, SIGCONT);
    }
    Throttle(const Throttle&) = delete;
    Throttle& operator=(const Throttle&) = delete;

private:
    pid_t pid_;
    QTimer timer_;
    bool stopped_ = false;
};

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
        // No alert waits for a display: each is noted and cancelled unless a test answers.
        qv::Alerts::setResponder([this](const qv::AlertSpec& spec) {
            alerts_.push_back(spec);
            return 1;
        });
    }

    void TearDown() override {
        qv::Dashboard::release();
        qv::Alerts::setResponder({});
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
    // The pid of the last stand-in process started.
    pid_t lastPid() {
        const std::lock_guard guard(mutex_);
        pid_t pid = 0;
        for (const QString& line : lines_)
            if (line.startsWith("[FakeDashboard] started "))
                pid = line.mid(24).toInt();
        return pid;
    }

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

    QString dashboardPath() const {
        return bundle_.path() + "/Fake.app/Contents/MacOS/QuorvaneDashboard";
    }

    // The texts as the bundle ships them, in English.
    void useEnglishTexts() {
        const QString resources = bundle_.path() + "/Fake.app/Contents/Resources";
        ASSERT_TRUE(QDir().mkpath(resources));
        QFile::link(qEnvironmentVariable("QV_SOURCE_DIR") + "/resources/en.lproj",
                    resources + "/en.lproj");
        qv::L10n::setLanguage("en");
    }

    QTemporaryDir bundle_;
    std::vector<qv::AlertSpec> alerts_;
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

    // Nothing crosses it now: the process is told to end, and a show or a chat-page request
    // while it ends starts a new one that gets the state, the show and the request.
    evaluate("discard");
    ASSERT_TRUE(waitUntil([&] { return logged("[FakeDashboard] got exit"); }, 10000));
    qv::Dashboard::show();
    bool onChatPage = false;
    qv::Dashboard::runOnChatPage([&] { onChatPage = true; });
    EXPECT_TRUE(qv::Dashboard::isRunning());
    ASSERT_TRUE(waitUntil([&] { return count("[FakeDashboard] started ") == 2; }, 10000));
    ASSERT_TRUE(waitUntil([&] { return count("[FakeDashboard] got show") == 3; }, 10000));
    EXPECT_TRUE(waitUntil([&] { return onChatPage; }, 10000))
        << "awaited: the chat page of the new process";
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
    const pid_t pid = lastPid();
    // The quit path ends it.
    qv::Dashboard::release();
    EXPECT_FALSE(qv::Dashboard::isRunning());
    EXPECT_TRUE(logged("[FakeDashboard] got exit"));
    EXPECT_NE(::kill(pid, 0), 0) << "the process is gone, not left behind";

    EXPECT_TRUE(alerts_.empty()) << "a process that had shown its window did start";

    // A bundle without the dashboard: the show says why and leaves nothing half started.
    QFile::remove(dashboardPath());
    qv::Dashboard::show();
    ASSERT_TRUE(waitUntil([] { return !qv::Dashboard::isRunning(); }, 10000));
    EXPECT_TRUE(logged("[DashboardWindowController] cannot start the dashboard: "));
    EXPECT_FALSE(evaluate("1").isValid());
    ASSERT_TRUE(waitUntil([&] { return !alerts_.empty(); }, 10000));
    EXPECT_EQ(alerts_.size(), 1u);
    EXPECT_EQ(alerts_.front().messageText, qv::L10n::tr("dashboard.cannot_start_title"));
}

// A dashboard executable that says why it cannot start and exits 1, as the web engine does
// where it refuses to run (as root without its sandbox switch): one alert while it is open, with
// that reason, whatever else asks for the dashboard meanwhile; "Try Again" starts it again, with
// what waited for the chat page.
TEST_F(DashboardHostTest, AProcessThatCannotStartIsToldOnceWithItsReasonAndTriedAgain) {
    const QString starts = bundle_.path() + "/starts";
    const auto refuseToStart = [&] {
        QFile::remove(dashboardPath());
        // As the engine says it, among lines that say nothing of the failure.
        qvtest::writeFile(
            dashboardPath(),
            "#!/bin/sh\necho started >>'" + starts.toUtf8() +
                "'\necho '  *  use-gl disabled' >&2\n"
                "echo '[81:81:1217/182812.567260:ERROR:zygote_host_impl_linux.cc(90)] "
                "Running as root without --no-sandbox is not supported.' >&2\n"
                "echo 'Trace/breakpoint trap' >&2\nexit 1\n");
        QFile::setPermissions(dashboardPath(), QFile::ReadOwner | QFile::ExeOwner);
    };
    const auto startCount = [&] { return qvtest::readFile(starts).count("started"); };
    refuseToStart();
    useEnglishTexts();

    qv::Alerts::setResponder([&](const qv::AlertSpec& spec) {
        alerts_.push_back(spec);
        if (alerts_.size() == 1) {
            // Asked again while the alert is open: it fails again, and says nothing more.
            qv::Dashboard::show();
            EXPECT_TRUE(
                waitUntil([&] { return startCount() == 2 && !qv::Dashboard::isRunning(); }, 10000));
            QCoreApplication::processEvents();
            return 0; // "Try Again", which fails once more
        }
        // Mended before the next try.
        QFile::remove(dashboardPath());
        EXPECT_TRUE(QFile::link(QStringLiteral(QV_FAKE_DASHBOARD), dashboardPath()));
        return 0;
    });
    qv::Dashboard::show();
    bool onChatPage = false;
    qv::Dashboard::runOnChatPage([&] { onChatPage = true; });

    ASSERT_TRUE(waitUntil([&] { return onChatPage; }, 20000)) << "the last try reaches the page";
    EXPECT_EQ(startCount(), 3);
    ASSERT_EQ(alerts_.size(), 2u);
    for (const qv::AlertSpec& alert : alerts_) {
        EXPECT_EQ(alert.messageText, qv::L10n::tr("dashboard.cannot_start_title"));
        // What the user can do first, the engine's own words after.
        EXPECT_TRUE(alert.informativeText.startsWith(qv::L10n::tr("dashboard.cause_root")))
            << alert.informativeText.toStdString();
        EXPECT_TRUE(alert.informativeText.contains("QTWEBENGINE_DISABLE_SANDBOX=1"))
            << alert.informativeText.toStdString();
        EXPECT_TRUE(alert.informativeText.endsWith(
            "\n\nRunning as root without --no-sandbox is not supported."))
            << alert.informativeText.toStdString();
        EXPECT_EQ(alert.buttons,
                  (QStringList{qv::L10n::tr("dashboard.try_again"), qv::L10n::tr("alert.cancel")}));
    }
    EXPECT_TRUE(logged("[DashboardWindowController] the dashboard's process ended (status 1)"));
    EXPECT_EQ(count("[FakeDashboard] got show"), 1);
}

// A show that crosses the process's end (it died before it read the show, and the application
// learnt of that only after asking) goes to a new process: the user asked for a window.
TEST_F(DashboardHostTest, AShowThatCrossesTheProcesssEndGoesToANewOne) {
    qv::Dashboard::show();
    ASSERT_EQ(evaluate("first").toString(), "first");
    bool onChatPage = false;
    // In one turn: it dies on the first, before it reads the others.
    qv::Dashboard::evaluateJavaScript("crash", {});
    qv::Dashboard::show();
    qv::Dashboard::runOnChatPage([&] { onChatPage = true; });
    EXPECT_TRUE(waitUntil([&] { return count("[FakeDashboard] got show") == 2; }, 10000))
        << "awaited: the show in a new process";
    EXPECT_TRUE(waitUntil([&] { return onChatPage; }, 10000)) << "awaited: the chat page";
    EXPECT_EQ(count("[FakeDashboard] started "), 2);
    EXPECT_TRUE(qv::Dashboard::isRunning());
    EXPECT_TRUE(alerts_.empty());
}

// What a process wrote before it died is read before its end is judged: a chat page it reached
// needs no new process. Both its answer and its end wait while the application is busy.
TEST_F(DashboardHostTest, WhatADyingProcessWroteCountsBeforeItsEnd) {
    qv::Dashboard::show();
    ASSERT_EQ(evaluate("first").toString(), "first");
    int onChatPage = 0;
    qv::Dashboard::runOnChatPage([&] { ++onChatPage; });
    qv::Dashboard::evaluateJavaScript("crash", {});
    // The requests go out; the answer and the end come while nothing is read.
    const pid_t pid = lastPid();
    const auto died = [pid] {
        return qvtest::readFile(QString("/proc/%1/stat").arg(pid)).contains(") Z ");
    };
    QElapsedTimer busy;
    busy.start();
    while (!died() && !busy.hasExpired(10000)) {
        QCoreApplication::processEvents(QEventLoop::ExcludeSocketNotifiers);
        QThread::msleep(20);
    }
    EXPECT_TRUE(waitUntil([] { return !qv::Dashboard::isRunning(); }, 10000))
        << "awaited: the end of the process";
    EXPECT_EQ(onChatPage, 1);
    EXPECT_EQ(count("[FakeDashboard] started "), 1) << "nothing was left to a new process";
}

// A process that ends once its engine is up has carried out the show it had read: it is not
// replaced, and nothing is said, as for any process that ends after its window showed.
TEST_F(DashboardHostTest, AProcessThatEndsAfterItsEngineIsUpLeavesNothingUndone) {
    const ScopedVariable mode("QV_FAKE_DASHBOARD_MODE", "die-when-ready");
    qv::Dashboard::show();
    EXPECT_TRUE(waitUntil(
        [&] {
            return logged("[DashboardWindowController] the dashboard's process ended") &&
                   !qv::Dashboard::isRunning();
        },
        10000))
        << "awaited: the end of the process";
    QCoreApplication::processEvents();
    EXPECT_EQ(count("[FakeDashboard] started "), 1);
    EXPECT_TRUE(alerts_.empty());
}

TEST_F(DashboardHostTest, TheMenuTheUpdateCheckerAndReopenAnswerFromTheWindowsMirror) {
    // A slow clock: the menu's passes come every 3 s and its deadline is a minute away, so
    // only the mirror's change can end its wait promptly.
    qv::Clock::shared().setScale(30);
    int updateShown = 0;
    qv::StatusBarController::Actions actions;
    actions.openDashboard = [] { qv::Dashboard::show(); };
    actions.showAvailableUpdate = [&] { ++updateShown; };
    qv::StatusBarController menu(actions);
    qv::NotificationCenter::shared().post("ai.quorvane.updateAvailable", {},
                                          {{"version", "2.1.0"}, {"kind", 0}});
    ASSERT_TRUE(waitUntil(
        [&] { return menu.itemWithTag(qv::StatusBarController::tagUpdate) != nullptr; }, 5000));
    menu.itemWithTag(qv::StatusBarController::tagUpdate)->trigger();
    ASSERT_TRUE(waitUntil([&] { return logged("[FakeDashboard] got show"); }, 10000));
    EXPECT_EQ(updateShown, 0) << "the dashboard is not on screen yet";

    evaluate("window:1:0:Vantorix Dashboard");
    EXPECT_TRUE(waitUntil([&] { return updateShown == 1; }, 1500))
        << "the wait ends when the dashboard shows, not at its next pass";

    // What each reader answers for each state the process reports. Reopen, signed out and
    // without a status area: a dashboard on screen comes forward, covered or not; otherwise
    // the setup window leads to the sign-in.
    struct Case {
        const char* report;
        bool dashboardVisible;
        bool reopenRaisesDashboard;
    };
    const Case cases[] = {
        {"window:1:0:Vantorix Dashboard", true, true},
        {"window:1:0:Skills", false, true},
        {"window:0:1:Vantorix Dashboard", false, false},
        {"window:0:0:Vantorix Dashboard", false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.report);
        evaluate(c.report);
        EXPECT_EQ(qv::VersionChecker::isDashboardWindowVisible(), c.dashboardVisible);
        int shows = 0;
        int setupWindows = 0;
        qv::LaunchSteps steps;
        steps.showDashboard = [&](const qv::Activation&) { ++shows; };
        steps.showSetupWindow = [&] { ++setupWindows; };
        steps.hasStatusArea = [] { return false; };
        steps.isSignedIn = [] { return false; };
        qv::AppDelegate(steps).applicationShouldHandleReopen();
        EXPECT_EQ(shows, c.reopenRaisesDashboard ? 1 : 0);
        EXPECT_EQ(setupWindows, c.reopenRaisesDashboard ? 0 : 1);
    }

    // A process that goes takes its window with it.
    evaluate("window:1:0:Vantorix Dashboard");
    ASSERT_TRUE(qv::Dashboard::windowState().visible);
    evaluate("crash");
    EXPECT_EQ(qv::Dashboard::windowState(), qv::DashboardWindowState{});
    EXPECT_FALSE(qv::VersionChecker::isDashboardWindowVisible());
}

TEST_F(DashboardHostTest, AnAlertOpenInTheApplicationLetsTheLinkRunAndPressesDoNotPileUp) {
    int confirmations = 0;
    bool handledDuringAlert = false;
    qv::Alerts::setResponder([&](const qv::AlertSpec& spec) {
        if (spec.messageText != QString::fromUtf8("自主排障") || ++confirmations > 1)
            return 1;
        // While the confirmation is open (a nested loop, as a modal alert runs), the user
        // presses the repair button twice more and the bell, and a skill asks for the chat page.
        const bool pressed =
            evaluate("press:triggerSelfRepair,triggerSelfRepair,openMessageBox").isValid();
        bool onChatPage = false;
        qv::Dashboard::runOnChatPage([&] { onChatPage = true; });
        handledDuringAlert =
            pressed &&
            waitUntil([&] { return onChatPage && qv::MessageBoxPopover::shared().isShown(); },
                      5000);
        return 1; // "取消"
    });
    qv::Dashboard::show();
    ASSERT_TRUE(waitUntil([&] { return logged("[FakeDashboard] got show"); }, 10000));
    evaluate("press:triggerSelfRepair");
    ASSERT_EQ(confirmations, 1);
    EXPECT_TRUE(handledDuringAlert) << "the link went on while the alert was open";

    // Nothing pressed during the alert comes back as another one.
    EXPECT_EQ(evaluate("after").toString(), "after");
    QCoreApplication::processEvents();
    EXPECT_EQ(confirmations, 1);
}

TEST_F(DashboardHostTest, AProcessThatStopsAnsweringIsEndedAndWhatWasAskedGoesToANewOne) {
    // One second to answer.
    qv::Clock::shared().setScale(0.2);
    qv::Dashboard::show();
    // An answer read back: the process has answered its first ping too (the link keeps the
    // order), so the short deadline of a process that has answered once applies from here.
    ASSERT_EQ(evaluate("first").toString(), "first");
    const pid_t stopped = lastPid();
    ASSERT_EQ(::kill(stopped, SIGSTOP), 0);

    qv::Dashboard::show();
    bool onChatPage = false;
    qv::Dashboard::runOnChatPage([&] { onChatPage = true; });
    std::optional<QVariant> evaluated;
    qv::Dashboard::evaluateJavaScript("1", [&](const QVariant& value) { evaluated = value; });
    ASSERT_TRUE(waitUntil(
        [&] {
            return logged("[DashboardWindowController] the dashboard's process did not answer");
        },
        10000));
    EXPECT_TRUE(waitUntil([&] { return ::kill(stopped, 0) != 0; }, 5000))
        << "ended, not left stopped";
    ASSERT_TRUE(evaluated.has_value());
    EXPECT_FALSE(evaluated->isValid()) << "an evaluation in the stopped page fails";
    EXPECT_TRUE(waitUntil([&] { return onChatPage; }, 10000))
        << "the chat-page request reaches a new process";
    EXPECT_EQ(count("[FakeDashboard] started "), 2);
    EXPECT_TRUE(waitUntil([&] { return count("[FakeDashboard] got show") == 2; }, 10000))
        << "and so does the show";

    // The quit path with the new one stopped as well.
    qv::Clock::shared().setScale(1.0);
    const pid_t second = lastPid();
    ASSERT_NE(second, stopped);
    ASSERT_EQ(::kill(second, SIGSTOP), 0);
    QElapsedTimer quit;
    quit.start();
    qv::Dashboard::release();
    EXPECT_LT(quit.elapsed(), 6000);
    EXPECT_NE(::kill(second, 0), 0) << "the process is gone, not left behind";
}

// A process that works slowly, as on a loaded machine (its web engine's start and a late answer,
// each longer than a span without any sign of life, while it is stopped most of the time): it is
// waited for, and the dashboard shows; nothing is ended or replaced and no alert comes.
TEST_F(DashboardHostTest, AProcessThatWorksSlowlyIsWaitedFor) {
    // A span without a sign of life: 2 s at the start, 1 s later; the ceiling: 18 s.
    qv::Clock::shared().setScale(0.2);
    const ScopedVariable engine("QV_FAKE_DASHBOARD_ENGINE_MS", "4000");
    qv::Dashboard::show();
    ASSERT_TRUE(waitUntil([&] { return lastPid() != 0; }, 10000))
        << "awaited: the process's first line";
    const pid_t pid = lastPid();
    {
        const Throttle slowed(pid);
        ASSERT_TRUE(waitUntil(
            [&] {
                return logged("[DashboardWindowController] the dashboard's web engine started") ||
                       !alerts_.empty();
            },
            60000))
            << "awaited: the engine's start, reported by the process";
        EXPECT_TRUE(qv::Dashboard::windowState().visible);

        std::optional<QVariant> answer;
        qv::Dashboard::evaluateJavaScript("busy:4000",
                                          [&](const QVariant& value) { answer = value; });
        ASSERT_TRUE(waitUntil([&] { return answer.has_value(); }, 60000))
            << "awaited: the late answer";
        EXPECT_EQ(answer->toString(), "busy:4000");
    }
    EXPECT_EQ(evaluate("after").toString(), "after");
    EXPECT_FALSE(loggedContaining("did not answer"));
    EXPECT_EQ(count("[FakeDashboard] started "), 1) << "never replaced";
    EXPECT_EQ(::kill(pid, 0), 0);
    EXPECT_TRUE(alerts_.empty());
}

// A process that never answers, asleep or busy without end, and the one started in its place
// alike: both are ended within the bound and the user gets the cannot-start alert saying what
// was seen, with "Try Again"; what waited for the chat page does not run.
TEST_F(DashboardHostTest, AProcessThatNeverAnswersEndsInTheAlert) {
    useEnglishTexts();
    // A span without a sign of life: 0.5 s at the start; the ceiling: 4.5 s.
    qv::Clock::shared().setScale(0.05);
    struct Case {
        const char* mode;
        const char* seen; // the start of what the alert says was seen
    };
    const Case cases[] = {{"silent", "No answer for "}, {"spin", "Busy, but no answer for "}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mode);
        const ScopedVariable mode("QV_FAKE_DASHBOARD_MODE", QByteArray(c.mode));
        alerts_.clear();
        const int startedBefore = count("[FakeDashboard] started ");
        qv::Dashboard::show();
        bool onChatPage = false;
        qv::Dashboard::runOnChatPage([&] { onChatPage = true; });
        ASSERT_TRUE(waitUntil([&] { return !alerts_.empty(); }, 60000))
            << "awaited: the cannot-start alert once the second process did not answer either";
        ASSERT_EQ(alerts_.size(), 1u);
        const qv::AlertSpec& alert = alerts_.front();
        EXPECT_EQ(alert.messageText, qv::L10n::tr("dashboard.cannot_start_title"));
        EXPECT_TRUE(alert.informativeText.startsWith(qv::L10n::tr("dashboard.cause_not_answering") +
                                                     "\n\n" + c.seen))
            << alert.informativeText.toStdString();
        EXPECT_EQ(alert.buttons,
                  (QStringList{qv::L10n::tr("dashboard.try_again"), qv::L10n::tr("alert.cancel")}));
        EXPECT_EQ(count("[FakeDashboard] started ") - startedBefore, 2) << "replaced once";
        EXPECT_FALSE(qv::Dashboard::isRunning());
        const pid_t last = lastPid();
        EXPECT_TRUE(waitUntil([&] { return ::kill(last, 0) != 0; }, 10000))
            << "awaited: the second process's end";
        EXPECT_FALSE(onChatPage);
    }
}

// As root the web engine refuses to run with its sandbox: the dashboard's process, and only
// it, is started with the switch, and the log says so once.
TEST_F(DashboardHostTest, TheSandboxSwitchIsSetForTheDashboardsProcessOnlyAsRoot) {
    const ScopedVariable unset("QTWEBENGINE_DISABLE_SANDBOX", std::nullopt);
    const char* const line = "[DashboardWindowController] running as root: the dashboard's web "
                             "engine runs without its sandbox (QTWEBENGINE_DISABLE_SANDBOX=1 for "
                             "its process only)";
    struct Case {
        uid_t uid;
        const char* expected;
    };
    for (const Case& c : {Case{0, "1"}, Case{1000, ""}, Case{0, "1"}}) {
        SCOPED_TRACE(c.uid);
        qv::Dashboard::setEffectiveUidForTesting(c.uid);
        qv::Dashboard::show();
        EXPECT_EQ(evaluate("env:QTWEBENGINE_DISABLE_SANDBOX").toString(), c.expected);
        qv::Dashboard::stop();
    }
    qv::Dashboard::setEffectiveUidForTesting(std::nullopt);
    EXPECT_FALSE(qEnvironmentVariableIsSet("QTWEBENGINE_DISABLE_SANDBOX"))
        << "the application's own environment keeps the sandbox";
    EXPECT_EQ(count(line), 1);
}

// The quit path: a process that answers its "exit" and never ends is killed, and the quit
// returns within 3 s.
TEST_F(DashboardHostTest, QuitKillsAProcessThatAnswersButNeverEnds) {
    qv::Dashboard::show();
    ASSERT_EQ(evaluate("linger").toString(), "linger");
    const pid_t pid = lastPid();
    QElapsedTimer quit;
    quit.start();
    qv::Dashboard::stop();
    EXPECT_LT(quit.elapsed(), 3000);
    EXPECT_TRUE(logged("[DashboardWindowController] the dashboard's process did not end in time"));
    EXPECT_FALSE(qv::Dashboard::isRunning());
    EXPECT_NE(::kill(pid, 0), 0) << "killed and reaped";
}

} // namespace
