/*
 * Takes the setup window through signing in, skipping and failing, and checks what it shows and
 * when it hands over to the dashboard. A click calls the login hook; if the page opened, the
 * window waits for sessionVerified, shows its verified state, and closes on didRestart or at a
 * time limit. The account, the notifications, the clock's scale and the alert responder are shared
 * by the whole process, so tests set them first and put the scale and responder back afterwards.
 * Waits have to turn the event loop, since timers and layout run there.
 */
#include "account/AuthManager.h"
#include "account/LoginCallbackServer.h"
#include "app/AppDelegate.h"
#include "app/L10n.h"
#include "platform/Alerts.h"
#include "platform/Bundle.h"
#include "platform/Clock.h"
#include "platform/NotificationCenter.h"
#include "runtime/GatewayManager.h"
#include "support/wait_until.h"
#include "windows/SetupWindow.h"

#include <QAccessible>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QPushButton>
#include <QTcpServer>
#include <gtest/gtest.h>

using qv::SetupWindow;

namespace {

// What a screen reader reads for a widget.
QString accessibleName(QWidget* widget) {
    // Qt keeps ownership of the interface, so it is not deleted here. A widget without one reads
    // as an empty name.
    QAccessibleInterface* face = QAccessible::queryAccessibleInterface(widget);
    return face == nullptr ? QString() : face->text(QAccessible::Name);
}

class BundleEnvironment : public ::testing::Environment {
public:
    // Runs once before the first test; both settings hold for the whole process.
    void SetUp() override {
        qv::Bundle::setBundlePathForTesting(qEnvironmentVariable("QV_BUNDLE_DIR"));
        qv::L10n::setLanguage("en");
    }
};
const auto* const kEnvironment = ::testing::AddGlobalTestEnvironment(new BundleEnvironment);

// Counts real milliseconds, which the shared clock's scale does not change. At a scale of 0.01 the
// window's 18 s limit takes 180 ms, so 300 ms here go past it.
void spin(int ms) {
    QElapsedTimer timer;
    timer.start();
    while (timer.elapsed() < ms)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
}

// Sets the two values directly, without going through saveCredentials(). No sessionVerified
// follows from the tests' point of view, so they post it themselves. The name is set first, so
// whoever watches the key already finds it.
void setAccount(const std::optional<QString>& name, const std::optional<QString>& key) {
    qv::AuthManager::shared().username.set(name);
    qv::AuthManager::shared().apiKey.set(key);
}

using Outcome = qv::LoginCallbackServer::OpenOutcome;

// Takes the application's place behind the window and counts its calls. The hooks point back to
// it, so it must be declared before the window and so be destroyed after it.
struct Recorder {
    int logins = 0;
    int dashboards = 0;
    // Read at the time of the call, so a test can change the result between two clicks on the same
    // window.
    Outcome outcome = Outcome::opened;
    // The hooks go by position: startLogin first, then the one that opens the dashboard. The
    // callback port is not given and keeps its default.
    SetupWindow::Hooks hooks() {
        return {[this] {
                    ++logins;
                    return outcome;
                },
                [this] { ++dashboards; }};
    }
};

// Answers every alert, keeping what it showed.
struct AlertRecorder {
    QList<qv::AlertSpec> shown;
    AlertRecorder() {
        // Answering at once with 0 keeps an alert from waiting for a user who is not there.
        qv::Alerts::setResponder([this](const qv::AlertSpec& spec) {
            shown << spec;
            return 0;
        });
    }
    // The responder captures this, so it must be gone before the recorder is.
    ~AlertRecorder() { qv::Alerts::setResponder({}); }
};

void runDeferredDeletions() {
    // Deletes what was handed to deleteLater() without running timers or other queued events, so
    // the checks after it see the window with those objects gone.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

// Gives each test a signed-out account and a fast clock.
class SetupWindowTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Wait for the shared account's own start-up read, then set the account per test.
        qv::AuthManager::shared();
        // A read that finished later could replace the account a test has just set. The wait gives
        // up after 5 s and the test goes on.
        QElapsedTimer t;
        t.start();
        while (!qv::AuthManager::shared().isLoaded() && t.elapsed() < 5000)
            QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        setAccount(std::nullopt, std::nullopt);
        // Set last, after the waiting above. The 18 s limit becomes 180 ms.
        qv::Clock::shared().setScale(0.01);
    }
    // Other tests in the same process expect the clock at normal speed.
    void TearDown() override { qv::Clock::shared().setScale(1); }
};

TEST_F(SetupWindowTest, StatesAndTheirHeights) {
    Recorder r;
    // The first argument asks for re-authentication; false gives the first login.
    SetupWindow first(false, r.hooks());
    EXPECT_EQ(first.state(), SetupWindow::State::firstLogin);
    EXPECT_EQ(first.height(), 420);
    EXPECT_EQ(first.width(), 480);

    // The account must be there before the second window is built: without one, a window showing
    // re-authentication falls back to the first login, as seen below.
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

// The arrow before the login button's title is drawn, not read: a screen reader gets the title
// as written, in each state, and the waiting text while the sign-in waits.
TEST_F(SetupWindowTest, TheLoginButtonIsReadWithoutItsArrow) {
    Recorder r;
    SetupWindow first(false, r.hooks());
    EXPECT_EQ(accessibleName(first.loginButton()), qv::L10n::tr("setup.login_button"));
    first.show();
    first.loginButton()->click();
    // Without the waiting state the next check would compare the wrong title.
    ASSERT_TRUE(first.isWaiting());
    EXPECT_EQ(accessibleName(first.loginButton()), qv::L10n::tr("setup.waiting_login"));

    setAccount(QString("alice"), QString("sk-1"));
    SetupWindow reauth(true, r.hooks());
    EXPECT_EQ(accessibleName(reauth.loginButton()), qv::L10n::tr("setup.reauth_button"));
}

TEST_F(SetupWindowTest, LoginWaitsThenVerifiedGivesWayToTheDashboard) {
    Recorder r;
    SetupWindow window(false, r.hooks());
    window.show();
    // A known place on the screen. Going from 420 to 300 in height must leave the top edge where
    // it is.
    window.move(100, 500);
    const int top = window.geometry().top();
    window.loginButton()->click();
    EXPECT_EQ(r.logins, 1);
    EXPECT_TRUE(window.isWaiting());
    EXPECT_FALSE(window.loginButton()->isEnabled());
    // Skipping stays possible during the wait, so a login that never finishes does not trap the
    // user.
    EXPECT_TRUE(window.skipButton()->isEnabled());
    EXPECT_EQ(window.loginButton()->text(), qv::L10n::tr("setup.waiting_login"));

    // A name with markup in it shows that the title takes the name as written.
    setAccount(QString("<i>bob</i>"), QString("sk-1"));
    qv::NotificationCenter::shared().post(qv::AuthManager::sessionVerified, "<i>bob</i>");
    EXPECT_EQ(window.state(), SetupWindow::State::verified);
    EXPECT_EQ(window.verifiedTitle(),
              qv::L10n::format("setup.reauth_success_title", QString("<i>bob</i>")));
    // The height follows on the next turns of the loop.
    EXPECT_TRUE(qvtest::waitUntil([&] { return window.height() == 300; }, 5000)) << window.height();
    EXPECT_EQ(window.geometry().top(), top);
    // A verified session is not enough to open the dashboard; the gateway's restart is still
    // awaited.
    EXPECT_EQ(r.dashboards, 0);

    qv::NotificationCenter::shared().post(qv::GatewayManager::didRestart);
    EXPECT_EQ(r.dashboards, 1);
    EXPECT_FALSE(window.isVisible());
    // The wait is already over, so neither a second restart nor the time limit may open the
    // dashboard again.
    qv::NotificationCenter::shared().post(qv::GatewayManager::didRestart);
    spin(300); // past the 18 s limit, scaled
    EXPECT_EQ(r.dashboards, 1);
}

TEST_F(SetupWindowTest, WithoutARestartTheWaitEndsAtItsLimit) {
    Recorder r;
    SetupWindow window(false, r.hooks());
    window.show();
    qv::NotificationCenter::shared().post(qv::AuthManager::sessionVerified, "x");
    // Well below the scaled limit of 180 ms. With the next 300 ms the total is at least 360 ms and
    // the limit has passed.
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
    // Nobody is signed in, so the window closes and no dashboard opens.
    first.skipButton()->click();
    EXPECT_FALSE(first.isVisible());
    EXPECT_EQ(r.dashboards, 0);

    setAccount(QString("a"), QString("sk-1"));
    SetupWindow reauth(true, r.hooks());
    reauth.show();
    // With an account present the same button also opens the dashboard.
    reauth.skipButton()->click();
    EXPECT_FALSE(reauth.isVisible());
    EXPECT_EQ(r.dashboards, 1);

    // A closed window does not react to a later sign-in.
    qv::NotificationCenter::shared().post(qv::AuthManager::sessionVerified, "a");
    // Long enough for a time limit started by that sign-in to run out, had the closed window begun
    // one.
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
    // Being verified brings up neither the notice nor its button; both wait for
    // showKeyNotRemembered().
    EXPECT_TRUE(window.notice().isEmpty());
    EXPECT_FALSE(window.continueButton()->isVisibleTo(&window));

    window.showKeyNotRemembered("No secure credential store is available");
    EXPECT_TRUE(window.notice().contains(qv::L10n::tr("setup.not_remembered_title")));
    EXPECT_TRUE(window.notice().contains("No secure credential store is available"));
    // The notice may need more room than the plain verified state, so its height is a lower bound
    // here.
    EXPECT_GE(window.height(), SetupWindow::heightFor(SetupWindow::State::verified));
    // All of it fits: the button under the text is inside the window.
    QPushButton* button = window.continueButton();
    // The button's lower edge in window coordinates, worked out anew at each poll because the
    // layout settles over later turns of the event loop.
    const auto buttonBottom = [&] {
        return button->mapTo(&window, QPoint(0, button->height())).y();
    };
    EXPECT_TRUE(qvtest::waitUntil(
        [&] { return button->isVisible() && buttonBottom() <= window.height(); }, 5000))
        << buttonBottom() << " below " << window.height();

    // The restart's end and the time limit no longer close it: the user goes on.
    qv::NotificationCenter::shared().post(qv::GatewayManager::didRestart);
    // More than the scaled 180 ms, so both ways of closing by itself have had their chance.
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
    // The outcome depends on where the test runs: the notice appears because the store cannot keep
    // the key there.
    auto& auth = qv::AuthManager::shared();
    auth.setHooks({});
    int alerts = 0;
    // Refers to a local counter, so the responder is cleared before the test ends.
    qv::Alerts::setResponder([&](const qv::AlertSpec&) {
        ++alerts;
        return 0;
    });
    qv::AppDelegate delegate;
    delegate.showSetupWindow();
    // The delegate keeps the window. The cast gives null if it is of another type, which the next
    // line catches.
    auto* window = qobject_cast<SetupWindow*>(delegate.setupWindow());
    ASSERT_NE(window, nullptr);
    ASSERT_TRUE(window->isVisible());

    // Saving succeeds although the key cannot be stored for later: the account holds for this run.
    ASSERT_TRUE(auth.saveCredentials("alice", "sk-only-for-this-run"));
    QElapsedTimer timer;
    timer.start();
    // The notice comes some turns of the loop after the save, so it is polled for, up to 20 s of
    // real time.
    while (window->notice().isEmpty() && timer.elapsed() < 20000)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    EXPECT_TRUE(window->notice().contains(qv::L10n::tr("setup.not_remembered_title")));
    // The notice explains the failure and must not show the key itself.
    EXPECT_FALSE(window->notice().contains("sk-only-for-this-run"));
    EXPECT_EQ(window->state(), SetupWindow::State::verified);
    EXPECT_TRUE(auth.isLoggedIn());
    // The open window has told the user, so no alert repeats it.
    EXPECT_EQ(alerts, 0);

    // Signing in again in the same run, with the window gone: nothing more is said.
    window->close();
    ASSERT_TRUE(auth.saveCredentials("alice", "sk-again"));
    // Time for a late alert to turn up; the clock runs at normal speed in this test.
    spin(1500);
    EXPECT_EQ(alerts, 0);
    // The second key is in use for the run even though nothing was said about it.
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
    // The alert may come on a later turn of the loop, so the test waits for it and does not check
    // at once.
    EXPECT_TRUE(qvtest::waitUntil([&] { return !alerts.empty(); }, 5000));
    qv::Alerts::setResponder({});
    // One alert and no more; the check also guards the indexing below.
    ASSERT_EQ(alerts.size(), 1u);
    EXPECT_EQ(alerts[0].messageText, qv::L10n::tr("setup.not_remembered_title"));
    EXPECT_TRUE(alerts[0].informativeText.contains(qv::L10n::tr("setup.not_remembered_desc")));
    EXPECT_TRUE(alerts[0].informativeText.contains("the keyring is locked"));
}

TEST_F(SetupWindowTest, ALoginThatCannotStartSaysWhyAndKeepsAWayToTryAgain) {
    // Declared before the window, so its responder still answers while the window is destroyed.
    AlertRecorder alerts;
    Recorder r;
    SetupWindow window(false, r.hooks());
    window.show();
    struct Case {
        Outcome outcome;
        QString reason;
    };
    // The alert names the port in every language. The port may be another user's, whose
    // program the user cannot quit: the text says so and asks for no quit.
    struct Wording {
        // For one language, the words the text must contain and the request to quit it must not.
        QString language;
        QString otherUser;
        QString quit;
    };
    const Wording wordings[] = {
        {"en", "another user", "Quit that program"},
        {"zh-Hans", "其他用户", "请退出"},
        {"zh-Hant", "其他使用者", "請結束"},
    };
    for (const Wording& w : wordings) {
        // The language is passed along, so the process-wide setting stays as it is.
        const QString text = qv::L10n::tr("setup.port_busy_desc", w.language);
        // The placeholder has to survive translation, or the port number would have nowhere to go.
        EXPECT_TRUE(text.contains("%d")) << w.language;
        EXPECT_TRUE(text.contains(w.otherUser)) << text.toStdString();
        EXPECT_FALSE(text.contains(w.quit)) << text.toStdString();
    }
    // 8790 is the port the window names by itself, as the recorder's hooks give none.
    const Case cases[] = {
        {Outcome::notListening, qv::L10n::format("setup.port_busy_desc", 8790)},
    };
    for (const Case& c : cases) {
        // Must come before the click, because the hook returns the outcome while the click is
        // handled.
        r.outcome = c.outcome;
        alerts.shown.clear();
        window.loginButton()->click();
        runDeferredDeletions();
        ASSERT_EQ(alerts.shown.size(), 1);
        EXPECT_EQ(alerts.shown[0].messageText, qv::L10n::tr("setup.login_unavailable_title"));
        EXPECT_EQ(alerts.shown[0].informativeText, c.reason);
        // A failed start leaves the window as it was before, ready for another try.
        EXPECT_FALSE(window.isWaiting());
        EXPECT_TRUE(window.loginButton()->isEnabled());
        EXPECT_FALSE(window.reopenButton()->isVisible());
    }

    // Once it opens, the window waits, and a line under the button opens the page again for
    // a browser tab that was closed.
    r.outcome = Outcome::opened;
    alerts.shown.clear();
    window.loginButton()->click();
    runDeferredDeletions();
    EXPECT_TRUE(window.isWaiting());
    EXPECT_FALSE(window.loginButton()->isEnabled());
    ASSERT_TRUE(window.reopenButton()->isVisible());
    EXPECT_EQ(window.reopenButton()->text(), qv::L10n::tr("setup.reopen_login"));
    window.reopenButton()->click();
    // One call for the failed start, one for the login that opened, and one for opening the page
    // again.
    EXPECT_EQ(r.logins, 3);
    EXPECT_TRUE(window.isWaiting());
    EXPECT_TRUE(alerts.shown.isEmpty());

    // Once the session is verified there is no login page left to go back to.
    qv::NotificationCenter::shared().post(qv::AuthManager::sessionVerified, "x");
    runDeferredDeletions();
    EXPECT_FALSE(window.reopenButton()->isVisible());
}

TEST_F(SetupWindowTest, AnOccupiedCallbackPortIsNamedAndTheLoginWorksOnceItIsFree) {
    AlertRecorder alerts;
    auto occupier = std::make_unique<QTcpServer>();
    // Port 0 lets the system pick a free port, which the occupier then holds. That avoids
    // depending on a fixed number being free.
    ASSERT_TRUE(occupier->listen(QHostAddress::LocalHost, 0));
    const quint16 port = occupier->serverPort();
    QList<QUrl> opened;
    qv::LoginCallbackServer::Hooks serverHooks;
    // Records the address and starts no real browser.
    serverHooks.openBrowser = [&](const QUrl& url) { opened << url; };
    qv::LoginCallbackServer server(serverHooks, port);
    server.start();
    // The rest of the test needs the port to be taken, so it stops if the server could listen
    // after all.
    ASSERT_FALSE(server.isListening());

    Recorder r;
    SetupWindow::Hooks hooks = r.hooks();
    // The real server replaces the recorder's login hook; the dashboard hook stays.
    hooks.startLogin = [&] { return server.openLoginPage(); };
    // The window does not ask the server for its port, so it is told which one to name in the
    // alert.
    hooks.callbackPort = port;
    SetupWindow window(false, hooks);
    window.show();
    window.loginButton()->click();
    runDeferredDeletions();
    ASSERT_EQ(alerts.shown.size(), 1);
    EXPECT_TRUE(alerts.shown[0].informativeText.contains(QString::number(port)))
        << alerts.shown[0].informativeText;
    EXPECT_FALSE(window.isWaiting());
    EXPECT_TRUE(window.loginButton()->isEnabled());
    EXPECT_TRUE(opened.isEmpty());

    // The other program lets the port go; trying again listens and opens the page.
    occupier.reset();
    window.loginButton()->click();
    // start() was not called a second time: opening the login page tries to listen again by
    // itself.
    EXPECT_TRUE(server.isListening());
    EXPECT_TRUE(window.isWaiting());
    ASSERT_EQ(opened.size(), 1);
    EXPECT_TRUE(opened[0].toString().startsWith(server.startAddressPrefix()));
    window.reopenButton()->click();
    // The page opens a second time while the server keeps listening, and no further alert appears.
    EXPECT_EQ(opened.size(), 2);
    EXPECT_EQ(alerts.shown.size(), 1);
    server.stop();
}

} // namespace
