// What the application shows over the dashboard, as a person sees it under a real window
// manager: the dashboard's own process draws its window on an X server of the test's own, this
// test is the application that opens the message box and the alerts, and the clicks are real.
#include "app/Dashboard.h"
#include "app/SkillLauncher.h"
#include "dashboard/MessageBoxPopover.h"
#include "platform/Alerts.h"
#include "platform/Bundle.h"
#include "platform/Dispatch.h"
#include "stand_in_site.h"
#include "support/ports.h"
#include "support/temp_home.h"
#include "support/wait_until.h"
#include "support/window_manager.h"

#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QScopeGuard>
#include <QTemporaryDir>
#include <atomic>
#include <chrono>
#include <functional>
#include <gtest/gtest.h>
#include <memory>
#include <thread>

using qvtest::WindowManager;

namespace {

constexpr char kDashboardTitle[] = "Vantorix Dashboard";
constexpr char kApplicationWindowTitle[] = "Quorvane window";
constexpr char kOtherProgramTitle[] = "Another program";
constexpr char kPanelTitle[] = "Quorvane panel";
constexpr char kAlertTitle[] = "Quorvane alert";

class OverTheDashboard : public ::testing::TestWithParam<WindowManager::Kind> {
protected:
    void SetUp() override {
        if (qvtest::somethingListensOn(8789))
            GTEST_SKIP() << "a listener this test did not start holds port 8789";
        manager = std::make_unique<WindowManager>(GetParam(), dir.path());
        ASSERT_TRUE(manager->isReady()) << "no window manager on " << qgetenv("DISPLAY").data();
        ASSERT_TRUE(gateway.listen(8789));
        gateway.page("/", qvtest::titledPage(kDashboardTitle, "chat"));
        qv::Bundle::setBundlePathForTesting(qEnvironmentVariable("QV_BUNDLE_DIR"));
        qv::Alerts::setResponder([](const qv::AlertSpec&) { return 0; });

        // The application's own window, left of the dashboard.
        applicationWindow.setWindowTitle(kApplicationWindowTitle);
        applicationWindow.setGeometry(10, 60, 300, 200);
        applicationWindow.show();
        // Another program's window, below it.
        other.start(QV_OTHER_WINDOW, {kOtherProgramTitle});
        ASSERT_TRUE(qvtest::waitUntil(
            [&] { return !WindowManager::visibleWindow(kOtherProgramTitle).isEmpty(); }, 20000));
        const QString otherId = WindowManager::visibleWindow(kOtherProgramTitle);
        WindowManager::tool("xdotool", {"windowsize", otherId, "300", "150"});
        WindowManager::tool("xdotool", {"windowmove", otherId, "10", "420"});

        qv::Dashboard::show();
        ASSERT_TRUE(qvtest::waitUntil([] { return qv::Dashboard::isWindowVisible(); }, 60000))
            << "the dashboard's window did not show";
        dashboard = WindowManager::visibleWindow(kDashboardTitle);
        ASSERT_FALSE(dashboard.isEmpty());
        // Right of the two, so each can be clicked while the dashboard is in front.
        WindowManager::tool("xdotool", {"windowsize", dashboard, "900", "700"});
        WindowManager::tool("xdotool", {"windowmove", dashboard, "360", "60"});
        ASSERT_TRUE(qvtest::waitUntil(
            [&] { return WindowManager::sizeOf(dashboard) == QSize(900, 700); }, 10000));
    }

    void TearDown() override {
        qv::MessageBoxPopover::shared().close();
        qv::Dashboard::release();
        qv::Alerts::setResponder({});
        qv::Bundle::setBundlePathForTesting({});
        if (other.state() != QProcess::NotRunning) {
            other.kill();
            other.waitForFinished(5000);
        }
    }

    // The bell sits last in the bar: 16 px from the window's right edge, 28 px wide, in the
    // middle of the 44-px bar.
    void clickTheBell() const {
        const QSize size = WindowManager::sizeOf(dashboard);
        WindowManager::click(dashboard, size.width() - 16 - 14, 22);
    }
    bool activeIs(const QString& title) const {
        return WindowManager::titleOf(WindowManager::activeWindow()) == title;
    }

    QTemporaryDir dir;
    qvtest::TempHome home;
    std::unique_ptr<WindowManager> manager;
    qvtest::StandInSite gateway;
    QLineEdit applicationWindow;
    QProcess other;
    QString dashboard;
};

// The message box closes on a click elsewhere, whichever window had the focus when the user
// went for the bell: an alert of the application among them.
TEST_P(OverTheDashboard, TheMessageBoxClosesOnAClickElsewhereWhateverHadTheFocusBefore) {
    qv::MessageBoxPopover& box = qv::MessageBoxPopover::shared();
    struct Case {
        const char* what;
        // Where the focus is when the user goes for the bell.
        const char* focusedBefore;
        std::function<void()> clickElsewhere;
    };
    const auto onThePage = [this] { WindowManager::click(dashboard, 450, 400); };
    const auto inTheOtherProgram = [] {
        WindowManager::click(WindowManager::visibleWindow(kOtherProgramTitle), 60, 60);
    };
    const auto inTheApplication = [this] {
        WindowManager::click(WindowManager::visibleWindow(kApplicationWindowTitle), 60, 60);
    };
    const Case cases[] = {
        {"from the dashboard, a click on its page", kDashboardTitle, onThePage},
        {"from the application's window, a click on the dashboard's page", kApplicationWindowTitle,
         onThePage},
        {"from the application's window, a click in another program", kApplicationWindowTitle,
         inTheOtherProgram},
        {"from the application's window, a click back in it", kApplicationWindowTitle,
         inTheApplication},
        {"from another program, a click on the dashboard's page", kOtherProgramTitle, onThePage},
        {"from the application's panel, a click on the dashboard's page", kPanelTitle, onThePage},
        {"from the application's alert, a click on the dashboard's page", kAlertTitle, onThePage},
        {"from the application's alert, a click in another program", kAlertTitle,
         inTheOtherProgram},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A panel of a binding flow, or an alert, the way the application shows them: tool
        // and dialog windows kept above the dashboard.
        std::unique_ptr<QWidget> panel;
        if (c.focusedBefore == kPanelTitle) {
            panel = std::make_unique<QLabel>("QR");
            panel->setWindowFlags(Qt::Tool);
        } else if (c.focusedBefore == kAlertTitle) {
            panel = std::make_unique<QMessageBox>(QMessageBox::Warning, "", "text");
            panel->setWindowModality(Qt::ApplicationModal);
        }
        if (panel) {
            panel->setWindowTitle(c.focusedBefore);
            panel->setGeometry(500, 300, 200, 100);
            panel->show();
            ASSERT_TRUE(qvtest::waitUntil(
                [&] { return !WindowManager::visibleWindow(c.focusedBefore).isEmpty(); }, 10000));
        }
        const QString before = WindowManager::visibleWindow(c.focusedBefore);
        ASSERT_FALSE(before.isEmpty());
        WindowManager::click(before, 40, 30);
        ASSERT_TRUE(qvtest::waitUntil([&] { return activeIs(c.focusedBefore); }, 10000))
            << "active: " << WindowManager::titleOf(WindowManager::activeWindow()).toStdString();

        clickTheBell();
        ASSERT_TRUE(qvtest::waitUntil([&] { return box.isShown(); }, 20000))
            << "the bell did not open the box";
        // What the window manager makes of the new window settles first.
        qvtest::waitUntil([] { return false; }, 500);
        ASSERT_TRUE(box.isShown())
            << "the box closed by itself; active now: "
            << WindowManager::titleOf(WindowManager::activeWindow()).toStdString();

        c.clickElsewhere();
        EXPECT_TRUE(qvtest::waitUntil([&] { return !box.isShown(); }, 10000))
            << "the box stayed open after the click elsewhere";
        box.close();
        panel.reset();
        // The closing click is over before the next case's.
        qvtest::waitUntil([] { return false; }, 400);
    }
}

// Skill links that fail while the dashboard shows: the same one again brings its open alert
// forward instead of a copy exactly over it; another one opens its alert beside the first, so
// the user sees two. The person at the screen is played from a thread of its own, as the
// alerts hold the application's main thread in their loops.
TEST_P(OverTheDashboard, AlertsOfFailingSkillLinksAreEachSeenOnce) {
    qv::Alerts::setResponder({});
    qv::SkillLauncher::Options options;
    options.home = dir.path() + "/home";
    qv::SkillLauncher launcher(options);
    const auto launch = [&launcher](const QString& name) {
        qv::dispatch::onMain([&launcher, name] { launcher.launch(name); });
    };
    const qint64 pid = QCoreApplication::applicationPid();
    const auto poll = [](const std::function<bool()>& done, int ms) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        while (!done()) {
            if (std::chrono::steady_clock::now() > deadline)
                return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        return true;
    };
    // The user brings an alert up and presses Return, its default button.
    const auto answer = [](const QString& alert) {
        WindowManager::tool("xdotool", {"windowactivate", "--sync", alert});
        WindowManager::tool("xdotool", {"key", "Return"});
    };
    std::atomic<bool> over{false};
    std::thread person([&] {
        const auto end = qScopeGuard([&] {
            // Whatever was found, nothing is left open.
            for (const QString& alert : WindowManager::dialogsOf(pid))
                answer(alert);
            over = true;
        });
        launch("no-such-skill");
        QString first;
        ASSERT_TRUE(poll(
            [&] {
                const QStringList alerts = WindowManager::dialogsOf(pid);
                first = alerts.value(0);
                return alerts.size() == 1;
            },
            30000))
            << "no alert for the missing skill";
        const QRect firstAt = WindowManager::geometryOf(first);

        // The user turns to another program, then follows the same link again.
        WindowManager::click(WindowManager::visibleWindow(kOtherProgramTitle), 60, 60);
        ASSERT_TRUE(poll([&] { return activeIs(kOtherProgramTitle); }, 10000));
        launch("no-such-skill");
        EXPECT_TRUE(poll([&] { return WindowManager::activeWindow() == first; }, 20000))
            << "the open alert did not come forward; active: "
            << WindowManager::titleOf(WindowManager::activeWindow()).toStdString();
        EXPECT_EQ(WindowManager::dialogsOf(pid), QStringList{first}) << "a copy opened";

        // Another skill's link: its alert beside the first, both on screen.
        launch("another-missing-skill");
        QString second;
        ASSERT_TRUE(poll(
            [&] {
                const QStringList alerts = WindowManager::dialogsOf(pid);
                for (const QString& alert : alerts)
                    if (alert != first)
                        second = alert;
                return alerts.size() == 2;
            },
            30000))
            << "no second alert";
        const QRect secondAt = WindowManager::geometryOf(second);
        EXPECT_GE(secondAt.x() - firstAt.x(), 24) << "the second alert hides the first";
        EXPECT_GE(secondAt.y() - firstAt.y(), 24) << "the second alert hides the first";
        EXPECT_TRUE(QRect(0, 0, 1280, 900).contains(secondAt)) << "the second alert is off screen";

        // Both answered, the one that was asked for twice once.
        answer(second);
        EXPECT_TRUE(
            poll([&] { return WindowManager::dialogsOf(pid) == QStringList{first}; }, 10000));
        answer(first);
        EXPECT_TRUE(poll([&] { return WindowManager::dialogsOf(pid).isEmpty(); }, 10000))
            << "an alert is still open after both were answered";
    });
    const bool ended = qvtest::waitUntil([&] { return over.load(); }, 180000);
    person.join();
    EXPECT_TRUE(ended);
}

INSTANTIATE_TEST_SUITE_P(Managers, OverTheDashboard,
                         ::testing::Values(WindowManager::Kind::openbox,
                                           WindowManager::Kind::metacity),
                         [](const ::testing::TestParamInfo<WindowManager::Kind>& info) {
                             return info.param == WindowManager::Kind::openbox ? "openbox"
                                                                               : "metacity";
                         });

} // namespace
