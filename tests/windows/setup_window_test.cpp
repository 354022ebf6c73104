#include "account/AuthManager.h"
#include "app/AppDelegate.h"
#include "app/L10n.h"
#include "platform/Alerts.h"
#include "platform/Bundle.h"
#include "platform/Clock.h"
#include "platform/NotificationCenter.h"
#include "runtime/GatewayManager.h"
#include "windows/SetupWindow.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QPushButton>
#include <gtest/gtest.h>

using qv::SetupWindow;

namespace {

class BundleEnvironment : public ::testing::Environment {
public:
    void SetUp() override {
        qv::Bundle::setBundlePathForTesting(qEnvironmentVariable("QV_BUNDLE_DIR"));
        qv::L10n::setLanguage("en");
    }
};
const auto* const kEnvironment = ::testing::AddGlobalTestEnvironment(new BundleEnvironment);

void spin(int ms) {
    QElapsedTimer timer;
    timer.start();
    while (timer.elapsed() < ms)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
}

void setAccount(const std::optional<QString>& name, const std::optional<QString>& key) {
    qv::AuthManager::shared().username.set(name);
    qv::AuthManager::shared().apiKey.set(key);
}

struct Recorder {
    int logins = 0;
    int dashboards = 0;
    SetupWindow::Hooks hooks() {
        return {[this] { ++logins; }, [this] { ++dashboards; }};
    }
};

class SetupWindowTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Wait for the shared account's own start-up read, then set the account per test.
        qv::AuthManager::shared();
        QElapsedTimer t;
        t.start();
        while (!qv::AuthManager::shared().isLoaded() && t.elapsed() < 5000)
            QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        setAccount(std::nullopt, std::nullopt);
        qv::Clock::shared().setScale(0.01);
    }
    void TearDown() override { qv::Clock::shared().setScale(1); }
};

TEST_F(SetupWindowTest, StatesAndTheirHeights) {
    Recorder r;
    SetupWindow first(false, r.hooks());
    EXPECT_EQ(first.state(), SetupWindow::State::firstLogin);
    EXPECT_EQ(first.height(), 420);
    EXPECT_EQ(first.width(), 480);

    setAccount(QString("alice"), QString("sk-1"));
    SetupWindow reauth(true, r.hooks());
    EXPECT_EQ(reauth.state(), SetupWindow::State::reauthentication);
    EXPECT_EQ(reauth.height(), 320);
    EXPECT_EQ(reauth.loginButton()->text(), "➜  " + qv::L10n::tr("setup.reauth_button"));

    // Signing out while showing re-authentication switches the content, not the window size.
    setAccount(std::nullopt, std::nullopt);
    EXPECT_EQ(reauth.state(), SetupWindow::State::firstLogin);
    EXPECT_EQ(reauth.height(), 320);
    EXPECT_EQ(SetupWindow::heightFor(SetupWindow::State::verified), 300);
}

TEST_F(SetupWindowTest, LoginWaitsThenVerifiedGivesWayToTheDashboard) {
    Recorder r;
    SetupWindow window(false, r.hooks());
    window.show();
    window.move(100, 500);
    const int top = window.geometry().top();
    window.loginButton()->click();
    EXPECT_EQ(r.logins, 1);
    EXPECT_TRUE(window.isWaiting());
    EXPECT_FALSE(window.loginButton()->isEnabled());
    EXPECT_TRUE(window.skipButton()->isEnabled());
    EXPECT_EQ(window.loginButton()->text(), qv::L10n::tr("setup.waiting_login"));

    setAccount(QString("<i>bob</i>"), QString("sk-1"));
    qv::NotificationCenter::shared().post(qv::AuthManager::sessionVerified, "<i>bob</i>");
    EXPECT_EQ(window.state(), SetupWindow::State::verified);
    EXPECT_EQ(window.verifiedTitle(),
              qv::L10n::format("setup.reauth_success_title", QString("<i>bob</i>")));
    spin(50);
    EXPECT_EQ(window.height(), 300);
    EXPECT_EQ(window.geometry().top(), top);
    EXPECT_EQ(r.dashboards, 0);

    qv::NotificationCenter::shared().post(qv::GatewayManager::didRestart);
    EXPECT_EQ(r.dashboards, 1);
    EXPECT_FALSE(window.isVisible());
    qv::NotificationCenter::shared().post(qv::GatewayManager::didRestart);
    spin(300); // past the 18 s limit, scaled
    EXPECT_EQ(r.dashboards, 1);
}

TEST_F(SetupWindowTest, WithoutARestartTheWaitEndsAtItsLimit) {
    Recorder r;
    SetupWindow window(false, r.hooks());
    window.show();
    qv::NotificationCenter::shared().post(qv::AuthManager::sessionVerified, "x");
    spin(60);
    EXPECT_EQ(r.dashboards, 0);
    spin(300);
    EXPECT_EQ(r.dashboards, 1);
    EXPECT_FALSE(window.isVisible());
}

TEST_F(SetupWindowTest, SkipClosesAndOpensTheDashboardOnlyWhenSignedIn) {
    Recorder r;
    SetupWindow first(false, r.hooks());
    first.show();
    first.skipButton()->click();
    EXPECT_FALSE(first.isVisible());
    EXPECT_EQ(r.dashboards, 0);

    setAccount(QString("a"), QString("sk-1"));
    SetupWindow reauth(true, r.hooks());
    reauth.show();
    reauth.skipButton()->click();
    EXPECT_FALSE(reauth.isVisible());
    EXPECT_EQ(r.dashboards, 1);

    // A closed window does not react to a later sign-in.
    qv::NotificationCenter::shared().post(qv::AuthManager::sessionVerified, "a");
    spin(300);
    EXPECT_EQ(r.dashboards, 1);
}

TEST_F(SetupWindowTest, ASignInThatCannotBeRememberedWaitsForTheUserToReadWhy) {
    Recorder r;
    SetupWindow window(false, r.hooks());
    window.show();
    window.loginButton()->click();
    setAccount(QString("alice"), QString("sk-1"));
    qv::NotificationCenter::shared().post(qv::AuthManager::sessionVerified, "alice");
    EXPECT_TRUE(window.notice().isEmpty());
    EXPECT_FALSE(window.continueButton()->isVisibleTo(&window));

    window.showKeyNotRemembered("No secure credential store is available");
    EXPECT_TRUE(window.notice().contains(qv::L10n::tr("setup.not_remembered_title")));
    EXPECT_TRUE(window.notice().contains("No secure credential store is available"));
    EXPECT_GE(window.height(), SetupWindow::heightFor(SetupWindow::State::verified));
    // All of it fits: the button under the text is inside the window.
    spin(50);
    QPushButton* button = window.continueButton();
    EXPECT_TRUE(button->isVisible());
    EXPECT_LE(button->mapTo(&window, QPoint(0, button->height())).y(), window.height());

    // The restart's end and the time limit no longer close it: the user goes on.
    qv::NotificationCenter::shared().post(qv::GatewayManager::didRestart);
    spin(300);
    EXPECT_TRUE(window.isVisible());
    EXPECT_EQ(r.dashboards, 0);
    window.continueButton()->click();
    EXPECT_FALSE(window.isVisible());
    EXPECT_EQ(r.dashboards, 1);
}

// The real credential store with no session bus: the run is signed in, and the open setup
// window says once that the sign-in will not outlive it; later it is not said again.
TEST_F(SetupWindowTest, WithoutASecretServiceTheSetupWindowSaysTheSignInIsNotRemembered) {
    // The window's own 18 s wait stays out of the test's time.
    qv::Clock::shared().setScale(1);
    auto& auth = qv::AuthManager::shared();
    auth.setHooks({});
    int alerts = 0;
    qv::Alerts::setResponder([&](const qv::AlertSpec&) {
        ++alerts;
        return 0;
    });
    qv::AppDelegate delegate;
    delegate.showSetupWindow();
    auto* window = qobject_cast<SetupWindow*>(delegate.setupWindow());
    ASSERT_NE(window, nullptr);
    ASSERT_TRUE(window->isVisible());

    ASSERT_TRUE(auth.saveCredentials("alice", "sk-only-for-this-run"));
    QElapsedTimer timer;
    timer.start();
    while (window->notice().isEmpty() && timer.elapsed() < 20000)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    EXPECT_TRUE(window->notice().contains(qv::L10n::tr("setup.not_remembered_title")));
    EXPECT_FALSE(window->notice().contains("sk-only-for-this-run"));
    EXPECT_EQ(window->state(), SetupWindow::State::verified);
    EXPECT_TRUE(auth.isLoggedIn());
    EXPECT_EQ(alerts, 0);

    // Signing in again in the same run, with the window gone: nothing more is said.
    window->close();
    ASSERT_TRUE(auth.saveCredentials("alice", "sk-again"));
    spin(1500);
    EXPECT_EQ(alerts, 0);
    EXPECT_EQ(auth.apiKey.get(), QString("sk-again"));
    qv::Alerts::setResponder({});
}

TEST_F(SetupWindowTest, WithNoSetupWindowShowingTheReasonComesInAnAlert) {
    std::vector<qv::AlertSpec> alerts;
    qv::Alerts::setResponder([&](const qv::AlertSpec& spec) {
        alerts.push_back(spec);
        return 0;
    });
    qv::AppDelegate delegate{qv::LaunchSteps{}};
    delegate.tellKeyNotRemembered("the keyring is locked");
    spin(50);
    qv::Alerts::setResponder({});
    ASSERT_EQ(alerts.size(), 1u);
    EXPECT_EQ(alerts[0].messageText, qv::L10n::tr("setup.not_remembered_title"));
    EXPECT_TRUE(alerts[0].informativeText.contains(qv::L10n::tr("setup.not_remembered_desc")));
    EXPECT_TRUE(alerts[0].informativeText.contains("the keyring is locked"));
}

} // namespace
