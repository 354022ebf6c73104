#include "app/L10n.h"
#include "dashboard/DashboardWindowController.h"
#include "fake_environment.h"
#include "platform/Bundle.h"
#include "platform/Clock.h"
#include "platform/UserDefaults.h"
#include "stand_in_site.h"
#include "support/other_user_listener.h"
#include "support/ports.h"
#include "support/temp_home.h"
#include "support/wait_until.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QLabel>
#include <QProgressBar>
#include <QTcpServer>
#include <QTcpSocket>
#include <QThread>
#include <QWebEngineScript>
#include <QWebEngineView>
#include <atomic>
#include <gtest/gtest.h>
#include <memory>
#include <optional>
#include <thread>

using qv::DashboardWindowController;
using qvtest::StandInSite;
using qvtest::titledPage;
using Lifecycle = QWebEnginePage::LifecycleState;

namespace {

const QString kToken = "0123456789abcdef0123456789abcdef0123456789abcdef";
const QString kTitle = "Vantorix Dashboard";

bool waitUntil(const std::function<bool()>& done, int ms = 60000) {
    return qvtest::waitUntil(done, ms);
}

void spin(int ms) {
    QElapsedTimer timer;
    timer.start();
    waitUntil([&] { return timer.elapsed() >= ms; }, ms + 1000);
}

// Answers the gateway's probes on 8789 from a thread of its own: they are answered while the
// test's event loop stands still.
class ThreadedGateway {
public:
    ThreadedGateway() {
        while (!ready_)
            QThread::msleep(1);
    }
    ~ThreadedGateway() {
        stop_ = true;
        thread_.join();
    }
    bool listening() const { return listening_; }
    int answered() const { return answered_; }

private:
    void run() {
        QTcpServer server;
        listening_ = server.listen(QHostAddress::LocalHost, 8789);
        ready_ = true;
        while (listening_ && !stop_) {
            if (!server.waitForNewConnection(20))
                continue;
            const std::unique_ptr<QTcpSocket> socket(server.nextPendingConnection());
            QByteArray head;
            while (!head.contains("\r\n\r\n") && socket->waitForReadyRead(2000))
                head += socket->readAll();
            socket->write("HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok");
            socket->waitForBytesWritten(2000);
            socket->disconnectFromHost();
            if (socket->state() != QAbstractSocket::UnconnectedState)
                socket->waitForDisconnected(2000);
            ++answered_;
        }
    }

    std::atomic<bool> ready_{false};
    std::atomic<bool> listening_{false};
    std::atomic<bool> stop_{false};
    std::atomic<int> answered_{0};
    std::thread thread_{[this] { run(); }};
};

QString settingsJSON(const QString& token, const QString& rest = {}) {
    return R"({"token":")" + token + '"' + rest + '}';
}

class Dashboard : public ::testing::Test {
protected:
    void SetUp() override {
        if (qvtest::somethingListensOn(8789))
            GTEST_SKIP() << "a listener this test did not start holds port 8789";
        qv::Clock::shared().setScale(0.05);
        qv::Bundle::setBundlePathForTesting(qEnvironmentVariable("QV_BUNDLE_DIR"));
        qv::UserDefaults::standard().remove("DashboardWindow");
        ASSERT_TRUE(gateway.listen(8789));
        gateway.page("/", titledPage(kTitle, "chat"));
        ASSERT_TRUE(other.listen(0));
        other.page("/", titledPage("Skills", "skills"));
    }
    void TearDown() override {
        controller.reset();
        // The engine finishes its cache writes after the profile is gone; let it, before the
        // temporary home is removed.
        spin(100);
        qv::Clock::shared().setScale(1.0);
    }

    DashboardWindowController& make(const QString& token = kToken) {
        controller.reset();
        controller = std::make_unique<DashboardWindowController>(token, services.make());
        QWebEnginePage* page = controller->webView()->page();
        QObject::connect(page, &QWebEnginePage::loadStarted, [this] { ++starts; });
        QObject::connect(page, &QWebEnginePage::loadFinished,
                         [this](bool ok) { finishes.push_back(ok); });
        return *controller;
    }

    QWebEnginePage* page() const { return controller->webView()->page(); }

    // Same world as the token snippet, so a read is ordered after an earlier injection.
    // The engine calls a callback still pending when the page goes, even long after the wait
    // here gave up: it writes to a result it shares, never to this frame.
    QVariant evalJS(const QString& script) {
        const auto result = std::make_shared<std::optional<QVariant>>();
        page()->runJavaScript(script, QWebEngineScript::ApplicationWorld,
                              [result](const QVariant& value) { *result = value; });
        EXPECT_TRUE(waitUntil([&] { return result->has_value(); })) << script.toStdString();
        return result->value_or(QVariant());
    }
    std::optional<QString> storedSettings() {
        const QVariant value = evalJS("localStorage.getItem('vantorix.control.settings.v1')");
        return value.isValid() && !value.isNull() ? std::optional(value.toString()) : std::nullopt;
    }
    void setStoredSettings(const std::optional<QString>& value) {
        evalJS(value ? "localStorage.setItem('vantorix.control.settings.v1', " + QString(R"(')") +
                           *value + "')"
                     : "localStorage.removeItem('vantorix.control.settings.v1')");
    }

    // Loads `url` directly in the view and waits for that navigation to finish.
    bool loadAndWait(const QUrl& url) {
        const auto before = finishes.size();
        controller->webView()->load(url);
        return waitUntil([&] { return finishes.size() > before; }) && finishes.back();
    }
    void showAndWaitForDashboard() {
        controller->showDashboard();
        ASSERT_TRUE(waitUntil([&] { return controller->windowTitle().contains("Dashboard"); }));
        ASSERT_TRUE(waitUntil([&] { return storedSettings() == settingsJSON(kToken); }));
    }

    qvtest::TempHome home;
    qvtest::FakeEnvironment services;
    StandInSite gateway;
    StandInSite other;
    std::unique_ptr<DashboardWindowController> controller;
    int starts = 0;
    std::vector<bool> finishes;
};

TEST(DashboardChatPage, AnyPageOfTheGatewayPortCounts) {
    const std::pair<const char*, bool> cases[] = {
        {"http://127.0.0.1:8789", true},
        {"http://127.0.0.1:8789/chat?session=main#token=abc", true},
        {"http://127.0.0.1:8790/", false},
        {"http://127.0.0.1/", false},
        {"http://localhost:8789/", false},
        {"https://example.com:8789/", false},
        {"", false},
    };
    for (const auto& [url, expected] : cases)
        EXPECT_EQ(DashboardWindowController::isChatPageURL(QUrl(url)), expected) << url;
}

TEST_F(Dashboard, FirstShowingWaitsForTheGatewayAndLoadsItWithTheToken) {
    auto& dashboard = make();
    EXPECT_EQ(dashboard.window()->size(), QSize(1200, 820));
    EXPECT_EQ(dashboard.window()->minimumSize(), QSize(700, 500));
    EXPECT_TRUE(dashboard.windowTitle().isEmpty());

    bool barShownAtZeroOnStart = false;
    QObject::connect(page(), &QWebEnginePage::loadStarted, [&] {
        barShownAtZeroOnStart =
            dashboard.progressBar()->isVisible() && dashboard.progressBar()->value() == 0;
    });

    dashboard.showDashboard();
    EXPECT_TRUE(dashboard.window()->isVisible());
    ASSERT_NE(dashboard.startingPlaceholder(), nullptr);
    const auto* label = dashboard.startingPlaceholder()->findChild<QLabel*>("startingLabel");
    ASSERT_NE(label, nullptr);
    EXPECT_EQ(label->text(), qv::L10n::tr("dashboard.starting"));
    EXPECT_NE(label->text(), "dashboard.starting");

    ASSERT_TRUE(waitUntil([&] { return dashboard.windowTitle() == kTitle; }));
    EXPECT_EQ(dashboard.startingPlaceholder(), nullptr);
    EXPECT_EQ(dashboard.webView()->url().fragment(), "token=" + kToken);
    // One probe of a gateway that answers; on a machine starved by parallel tests a 1.5-s
    // probe can time out once, never more.
    EXPECT_GE(gateway.count("/", false), 1);
    EXPECT_LE(gateway.count("/", false), 2) << "probing goes on after the gateway answered";
    ASSERT_TRUE(waitUntil([&] { return storedSettings() == settingsJSON(kToken); }));

    EXPECT_TRUE(barShownAtZeroOnStart);
    EXPECT_TRUE(waitUntil([&] { return dashboard.progressBar()->isHidden(); }));
    EXPECT_EQ(dashboard.infoBar()->objectName(), "infoBar");
    EXPECT_EQ(dashboard.infoBar()->height(), 44);
    EXPECT_EQ(dashboard.webView()->y(), 46) << "the hidden progress bar keeps its 2-pt band";
}

// The wait gives up after its 30 failed probes and loads the page anyway. Every one of them
// reaches the stand-in before the load does; other processes on the machine may probe the
// gateway's port as well, so a count a little over 30 is not the dashboard's doing.
TEST_F(Dashboard, GatewayThatNeverAnswersGetsThirtyProbesThenTheLoadAnyway) {
    gateway.setMode(StandInSite::Mode::Drop);
    auto& dashboard = make();
    dashboard.showDashboard();
    ASSERT_TRUE(waitUntil([&] { return gateway.count("/", true) > 0; }))
        << "the wait never ended in a load";
    const int probes = gateway.count("/", false);
    EXPECT_GE(probes, 30) << "the load came before the wait was over";
    EXPECT_LE(probes, 33) << "probing went on past its budget";
    EXPECT_EQ(dashboard.startingPlaceholder(), nullptr);
    ASSERT_TRUE(waitUntil([&] { return !finishes.empty(); }));
    EXPECT_FALSE(finishes.back());
    EXPECT_TRUE(dashboard.windowTitle().isEmpty());
}

// The probe sent while the engine starts has its answer before the show: the load begins
// within the show rather than a turn of the event loop later. The placeholder still goes in
// a task of its own.
TEST_F(Dashboard, AFirstShowLoadsWithinTheShowWhenTheGatewayHasAnsweredAlready) {
    gateway.close();
    ThreadedGateway answering;
    ASSERT_TRUE(answering.listening());
    auto& dashboard = make();
    // No turn of the event loop: the answer holds for this turn only.
    QElapsedTimer waited;
    waited.start();
    while (!dashboard.firstProbeAnswered() && waited.elapsed() < 15000)
        QThread::msleep(5);
    ASSERT_TRUE(dashboard.firstProbeAnswered());

    dashboard.showDashboard();
    EXPECT_EQ(page()->requestedUrl().fragment(), "token=" + kToken)
        << "the load waited for a turn of the event loop";
    EXPECT_NE(dashboard.startingPlaceholder(), nullptr);
    EXPECT_TRUE(waitUntil([&] { return dashboard.startingPlaceholder() == nullptr; }));
    EXPECT_EQ(answering.answered(), 1) << "the show probed once more";
}

// An answer from an earlier turn may be out of date: the show waits for a new one.
TEST_F(Dashboard, AFirstProbesAnswerFromAnEarlierTurnIsNotTaken) {
    gateway.close();
    auto answering = std::make_unique<ThreadedGateway>();
    ASSERT_TRUE(answering->listening());
    auto& dashboard = make();
    ASSERT_TRUE(waitUntil([&] { return answering->answered() == 1; }));
    spin(50);
    answering.reset();

    dashboard.showDashboard();
    spin(200);
    EXPECT_TRUE(page()->requestedUrl().isEmpty()) << "loaded on a stale answer";
    EXPECT_NE(dashboard.startingPlaceholder(), nullptr);
}

TEST_F(Dashboard, ShowingAgainRestoresOrRaisesWithoutNavigating) {
    auto& dashboard = make();
    showAndWaitForDashboard();
    const int startsBefore = starts;

    dashboard.window()->close();
    EXPECT_TRUE(dashboard.window()->isMinimized()) << "closing miniaturises";
    ASSERT_TRUE(waitUntil([&] { return page()->lifecycleState() == Lifecycle::Frozen; }));
    dashboard.showDashboard();
    EXPECT_FALSE(dashboard.window()->isMinimized());
    EXPECT_EQ(page()->lifecycleState(), Lifecycle::Active);

    setStoredSettings(R"({"token":"stale","theme":"dark"})");
    dashboard.showDashboard();
    EXPECT_EQ(storedSettings(), settingsJSON(kToken, R"(,"theme":"dark")"))
        << "a visible dashboard gets the token again";

    spin(300);
    EXPECT_EQ(starts, startsBefore) << "neither showing navigates";
    EXPECT_EQ(dashboard.windowTitle(), kTitle);
}

TEST_F(Dashboard, TokenSnippetChangesOnlyTheTokenMember) {
    auto& dashboard = make();
    showAndWaitForDashboard();
    const std::pair<std::optional<QString>, std::optional<QString>> cases[] = {
        {std::nullopt, settingsJSON(kToken)},
        {R"({"theme":"dark","token":"old"})", R"({"theme":"dark","token":")" + kToken + "\"}"},
        {R"({"theme":"dark"})", R"({"theme":"dark","token":")" + kToken + "\"}"},
        {"not json", "not json"},
        {settingsJSON(kToken, R"(,"a":1)"), settingsJSON(kToken, R"(,"a":1)")},
    };
    for (const auto& [before, after] : cases) {
        setStoredSettings(before);
        dashboard.injectGatewayToken();
        EXPECT_EQ(storedSettings(), after) << before.value_or("(absent)").toStdString();
    }
}

TEST_F(Dashboard, TokenNeverReachesAnotherOrigin) {
    auto& dashboard = make();
    showAndWaitForDashboard();

    ASSERT_TRUE(loadAndWait(QUrl(other.origin() + "/")));
    ASSERT_TRUE(waitUntil([&] { return dashboard.windowTitle() == "Skills"; }))
        << "the window shows whatever page title is current";
    EXPECT_EQ(storedSettings(), std::nullopt);
    dashboard.injectGatewayToken();
    dashboard.showDashboard();
    EXPECT_EQ(storedSettings(), std::nullopt);
}

// Another user's process took the gateway's port while the gateway was away. The page still
// shown, which holds the token in its storage and reconnects with it as the control interface
// does, the token snippet and the next load of the dashboard all send it nothing.
TEST_F(Dashboard, AnotherUsersProcessOnTheGatewayPortGetsNothing) {
    if (!qvtest::OtherUserListener::available())
        GTEST_SKIP() << "playing another user needs root, setpriv and node";
    auto& dashboard = make();
    showAndWaitForDashboard();
    // A shown window would soon replace the page with the line that names the squatter; hidden,
    // the page stays, and what it sends and what the controller writes into it are seen alone.
    dashboard.window()->hide();
    gateway.close();
    qvtest::OtherUserListener squatter(8789);
    ASSERT_TRUE(squatter.start());

    evalJS("var key = 'vantorix.control.settings.v1';"
           "var ws = new WebSocket('ws://127.0.0.1:8789');"
           "ws.onopen = function () { ws.send(localStorage.getItem(key)); };"
           "fetch('/again?' + encodeURIComponent(localStorage.getItem(key)))"
           "  .catch(function () {});"
           "true");
    setStoredSettings(R"({"token":"stale"})");
    dashboard.injectGatewayToken();
    EXPECT_EQ(storedSettings(), R"({"token":"stale"})");

    dashboard.goHome();
    const QString held = "port 8789 is held by another user's process";
    EXPECT_TRUE(waitUntil(
        [&] { return evalJS("document.body ? document.body.innerText : ''").toString() == held; }));
    EXPECT_FALSE(dashboard.isOnChatPage());
    const QByteArray seen = squatter.settled();
    EXPECT_FALSE(seen.contains(kToken.toUtf8())) << seen.toStdString();
    EXPECT_FALSE(seen.contains("\"kind\":\"frame\"")) << seen.toStdString();
    // The probes are the only requests: the browser sent it none.
    EXPECT_FALSE(seen.contains("Mozilla")) << seen.toStdString();
}

// A navigation to the gateway that the request guard stops (the port changed hands after the
// controller's look, or the page moved itself) ends on the line that says why, not blank.
TEST_F(Dashboard, ANavigationTheGuardStopsShowsTheHeldLine) {
    if (!qvtest::OtherUserListener::available())
        GTEST_SKIP() << "playing another user needs root, setpriv and node";
    auto& dashboard = make();
    showAndWaitForDashboard();
    dashboard.window()->hide(); // no port watch: only the failed load can say it
    gateway.close();
    qvtest::OtherUserListener squatter(8789);
    ASSERT_TRUE(squatter.start());
    page()->load(QUrl(gateway.origin() + "/"));
    EXPECT_TRUE(waitUntil([&] {
        return evalJS("document.body ? document.body.innerText : ''").toString() ==
               "port 8789 is held by another user's process";
    }));
    const QByteArray seen = squatter.settled();
    EXPECT_FALSE(seen.contains("Mozilla")) << seen.toStdString();
}

// Another user's process already answers on the gateway's port when the dashboard starts: the
// first show, which loads at once on the first probe's answer, still checks who listens.
TEST_F(Dashboard, AFirstShowOnAnAnswerFromAnotherUsersProcessShowsTheHeldLine) {
    if (!qvtest::OtherUserListener::available())
        GTEST_SKIP() << "playing another user needs root, setpriv and node";
    gateway.close();
    qvtest::OtherUserListener squatter(8789);
    ASSERT_TRUE(squatter.start());
    auto& dashboard = make();
    QElapsedTimer waited;
    waited.start();
    while (!dashboard.firstProbeAnswered() && waited.elapsed() < 15000)
        QThread::msleep(5);
    ASSERT_TRUE(dashboard.firstProbeAnswered());
    dashboard.showDashboard();
    EXPECT_TRUE(waitUntil([&] {
        return evalJS("document.body ? document.body.innerText : ''").toString() ==
               "port 8789 is held by another user's process";
    }));
    EXPECT_FALSE(dashboard.isOnChatPage());
    const QByteArray seen = squatter.settled();
    EXPECT_FALSE(seen.contains(kToken.toUtf8())) << seen.toStdString();
    EXPECT_FALSE(seen.contains("Mozilla")) << seen.toStdString();
}

// With no tray to show the menu's status line, the window itself says that another user's
// process took the gateway's port, and goes back to the gateway by itself once the user's own
// gateway answers there again; the one the squatter held is sent nothing meanwhile.
TEST_F(Dashboard, FollowsTheGatewayPortToTheHeldLineAndBack) {
    if (!qvtest::OtherUserListener::available())
        GTEST_SKIP() << "playing another user needs root, setpriv and node";
    auto& dashboard = make();
    showAndWaitForDashboard();
    auto bodyText = [&] {
        return evalJS("document.body ? document.body.innerText : ''").toString();
    };
    gateway.close();
    {
        qvtest::OtherUserListener squatter(8789);
        ASSERT_TRUE(squatter.start());
        EXPECT_TRUE(
            waitUntil([&] { return bodyText() == "port 8789 is held by another user's process"; }));
        EXPECT_FALSE(dashboard.isOnChatPage());
        squatter.stopListening();
        const QByteArray seen = squatter.settled();
        EXPECT_FALSE(seen.contains(kToken.toUtf8())) << seen.toStdString();
    }
    ASSERT_TRUE(gateway.listen(8789));
    EXPECT_TRUE(waitUntil([&] { return dashboard.isOnChatPage() && bodyText() == "chat"; }));
    EXPECT_EQ(storedSettings(), settingsJSON(kToken));
}

// Holds the renderer busy for 1.5 s: a navigation that is ready meanwhile waits to commit,
// and scripts sent in the meantime run after it, in the new document.
const QString kBusyRenderer = "for (var t = Date.now(); Date.now() - t < 1500;) {}";

// The controller's own check, alone: the page of another origin moves itself to the gateway
// (the view's URL changes only when that commits), and the controller's token script, sent
// before the commit, would run in the gateway's document and pass the script's own check.
TEST_F(Dashboard, ControllerSendsNoScriptWhileTheViewShowsAnotherOrigin) {
    auto& dashboard = make();
    showAndWaitForDashboard();
    setStoredSettings(R"({"token":"stale"})");
    ASSERT_TRUE(loadAndWait(QUrl(other.origin() + "/")));

    gateway.setMode(StandInSite::Mode::Hold);
    const int requestsBefore = gateway.count("/", true);
    page()->runJavaScript("location.href = '" + gateway.origin() + "/';");
    ASSERT_TRUE(waitUntil([&] { return gateway.count("/", true) > requestsBefore; }));
    page()->runJavaScript(kBusyRenderer);
    spin(200);
    // A page that never finishes loading: no finished navigation injects the token either.
    gateway.release(StandInSite::Mode::Stall);
    spin(300);
    ASSERT_FALSE(dashboard.isOnChatPage()) << "the commit must still be pending";
    dashboard.injectGatewayToken();
    ASSERT_TRUE(waitUntil([&] { return dashboard.isOnChatPage(); }));
    EXPECT_EQ(evalJS("location.port").toString(), "8789");
    EXPECT_EQ(storedSettings(), R"({"token":"stale"})");
}

// The script's own check, alone: the page moves to another origin after the controller read
// the gateway's URL and before the script runs. The page's own navigation is not shown in
// the view's URL until it commits, and a busy renderer holds the commit back until the
// script is queued behind it.
TEST_F(Dashboard, ScriptLeavesAPageThatMovedToAnotherOriginAlone) {
    auto& dashboard = make();
    showAndWaitForDashboard();
    other.setMode(StandInSite::Mode::Hold);
    page()->runJavaScript("location.href = '" + other.origin() + "/';");
    ASSERT_TRUE(waitUntil([&] { return other.count("/", true) > 0; }));
    page()->runJavaScript(kBusyRenderer);
    spin(200);
    other.release();
    spin(300);
    ASSERT_TRUE(dashboard.isOnChatPage()) << "the controller must still see the gateway";
    dashboard.injectGatewayToken();
    ASSERT_TRUE(waitUntil([&] { return dashboard.windowTitle() == "Skills"; }));
    EXPECT_EQ(storedSettings(), std::nullopt) << "the token reached another origin";
}

TEST_F(Dashboard, MalformedTokenStaysOutOfTheURLAndThePage) {
    for (const QString& token :
         {QString(), kToken.toUpper(), kToken.chopped(1), kToken.left(40) + "');x('"}) {
        auto& dashboard = make(token);
        EXPECT_EQ(dashboard.dashboardURL(), QUrl("http://127.0.0.1:8789")) << token.toStdString();
    }
    auto& dashboard = make(kToken.toUpper());
    dashboard.showDashboard();
    ASSERT_TRUE(waitUntil([&] { return dashboard.windowTitle() == kTitle; }));
    EXPECT_FALSE(dashboard.webView()->url().hasFragment());
    dashboard.injectGatewayToken();
    EXPECT_EQ(storedSettings(), std::nullopt);
}

TEST_F(Dashboard, EmptyPageTitleNeverReplacesTheWindowTitle) {
    gateway.page("/untitled", titledPage(QString(), "no title element"));
    gateway.page("/empty", titledPage("", "empty title element"));
    gateway.page("/renamed", titledPage("Vantorix Dashboard · Sessions"));
    auto& dashboard = make();
    QStringList titles;
    QObject::connect(dashboard.window(), &QWidget::windowTitleChanged,
                     [&](const QString& title) { titles << title; });
    showAndWaitForDashboard();

    for (const char* path : {"/untitled", "/empty", "/renamed"})
        ASSERT_TRUE(loadAndWait(QUrl(gateway.origin() + path))) << path;
    ASSERT_TRUE(waitUntil([&] { return dashboard.windowTitle().endsWith("Sessions"); }));
    EXPECT_EQ(titles, QStringList({kTitle, "Vantorix Dashboard · Sessions"}));
}

TEST_F(Dashboard, ChatPageWorkWaitsForTheChatPageAndRunsOnceInOrder) {
    auto& dashboard = make();
    showAndWaitForDashboard();
    ASSERT_TRUE(loadAndWait(QUrl(other.origin() + "/")));

    // The dashboard URL first lands elsewhere: the work keeps waiting.
    gateway.redirect("/", other.origin() + "/");
    std::vector<int> ran;
    const auto finishesBefore = finishes.size();
    dashboard.runOnChatPage([&] { ran.push_back(1); });
    dashboard.runOnChatPage([&] { ran.push_back(2); });
    ASSERT_TRUE(waitUntil([&] {
        return finishes.size() > finishesBefore && finishes.back() &&
               dashboard.webView()->url().port() == other.port();
    }));
    spin(100);
    EXPECT_TRUE(ran.empty());

    gateway.page("/", titledPage(kTitle));
    dashboard.runOnChatPage([&] { ran.push_back(3); });
    ASSERT_TRUE(waitUntil([&] { return ran.size() == 3; }));
    EXPECT_EQ(ran, std::vector<int>({1, 2, 3}));

    gateway.page("/chat", titledPage(kTitle));
    ASSERT_TRUE(loadAndWait(QUrl(gateway.origin() + "/chat?session=main#top")));
    dashboard.runOnChatPage([&] { ran.push_back(4); });
    EXPECT_EQ(ran, std::vector<int>({1, 2, 3, 4})) << "on the chat page the work runs at once";
}

TEST_F(Dashboard, FailedOrStalledLoadRunsNoChatPageWork) {
    auto& dashboard = make();
    int ran = 0;
    // A gateway that starts the page and stalls: the load's own time-out (60 s, a hundredth
    // here) ends it, on the chat page's URL but without a finished page.
    gateway.setMode(StandInSite::Mode::Stall);
    qv::Clock::shared().setDeadlineScale(0.01);
    dashboard.runOnChatPage([&] { ++ran; });
    const bool ended = waitUntil([&] { return !finishes.empty(); }, 60000);
    qv::Clock::shared().setDeadlineScale(1);
    ASSERT_TRUE(ended) << "the stalled load did not end at its time-out";
    EXPECT_FALSE(finishes.back());
    EXPECT_TRUE(dashboard.isOnChatPage());

    gateway.setMode(StandInSite::Mode::Drop);
    finishes.clear();
    dashboard.goHome();
    ASSERT_TRUE(waitUntil([&] { return !finishes.empty(); }));
    EXPECT_FALSE(finishes.back());
    EXPECT_EQ(ran, 0);

    gateway.setMode(StandInSite::Mode::Serve);
    dashboard.goHome();
    ASSERT_TRUE(waitUntil([&] { return ran > 0; }));
    spin(100);
    EXPECT_EQ(ran, 1);
}

TEST_F(Dashboard, MiniaturisedPageIsFrozenThenDiscardedAndReturnsOnShowing) {
    auto& dashboard = make();
    showAndWaitForDashboard();

    qv::Clock::shared().setScale(0.001); // five minutes become 0.3 s
    dashboard.window()->close();
    ASSERT_TRUE(waitUntil([&] { return page()->lifecycleState() == Lifecycle::Frozen; }));
    ASSERT_TRUE(waitUntil([&] { return page()->lifecycleState() == Lifecycle::Discarded; }));
    qv::Clock::shared().setScale(0.05);

    const auto finishesBefore = finishes.size();
    dashboard.showDashboard();
    EXPECT_EQ(page()->lifecycleState(), Lifecycle::Active);
    ASSERT_TRUE(waitUntil([&] { return finishes.size() > finishesBefore; }))
        << "a discarded page loads again";
    EXPECT_TRUE(finishes.back());
    EXPECT_EQ(dashboard.windowTitle(), kTitle);
    EXPECT_EQ(storedSettings(), settingsJSON(kToken));
}

TEST_F(Dashboard, WindowGeometryOutlivesTheController) {
    make().showDashboard();
    controller->window()->resize(900, 600);
    ASSERT_TRUE(waitUntil([&] { return controller->window()->size() == QSize(900, 600); }));
    auto& next = make();
    EXPECT_EQ(next.window()->size(), QSize(900, 600));
}

} // namespace
