// The dashboard process's side of its link to the application, with a real window against
// the stand-in gateway page; the test plays the application on the other end of the pair.
#include "app/DashboardChannel.h"
#include "app/L10n.h"
#include "app/Paths.h"
#include "dashboard/BellButton.h"
#include "dashboard/DashboardProcess.h"
#include "dashboard/DashboardWindow.h"
#include "dashboard/InfoBarButton.h"
#include "dashboard_fixture.h"
#include "platform/Alerts.h"
#include "platform/Clock.h"

#include <QLabel>
#include <QPushButton>
#include <QWebEngineView>
#include <QWindow>
#include <sys/socket.h>

using qv::DashboardChannel;
using qv::DashboardProcess;
using qv::DashboardWindowController;
using qv::L10n;
using qvtest::waitUntil;

namespace {

// One message as the channel delivered it, copied so that a test can still examine it after the
// callback has returned.
struct Message {
    QString type;
    QVariantMap values;
};

// Both ends of the link live in this one test process: `application` is the test's end, `process`
// the code under test. What either end sends is handled only when a wait turns the event loop, so
// tests wait for effects instead of checking right after a send. `controller` stays null until the
// process calls the factory given to it in SetUp().
class DashboardProcessLink : public qvtest::DashboardFeatures {
protected:
    void SetUp() override {
        DashboardFeatures::SetUp();
        // A skip in the base's SetUp() returns from that function only; without this check the
        // set-up would go on and build a link for a test that does not run.
        if (IsSkipped())
            return;
        // Alerts are answered at once with 0, so none waits for a user. A test that needs an alert
        // to stay open installs its own responder.
        qv::Alerts::setResponder([](const qv::AlertSpec&) { return 0; });
        int fds[2];
        // Each descriptor is handed to one object below, and the fixture never closes either
        // itself. SOCK_CLOEXEC keeps them out of programs started from here, where an inherited
        // copy would hold the link open after one end has closed.
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
        application = std::make_unique<DashboardChannel>(fds[0]);
        // Connected before the process exists, because the process reports its window on
        // connecting and that first message must be in the log too.
        QObject::connect(application.get(), &DashboardChannel::received,
                         [this](const QString& type, const QVariantMap& values) {
                             received.push_back({type, values});
                         });
        // The factory reads `process`, which is assigned only after the constructor has returned,
        // so it must not be called from within that constructor. The fixture owns the controller
        // it makes; the process gets just a reference.
        process = std::make_unique<DashboardProcess>(
            fds[1],
            [this](std::unique_ptr<qv::DashboardWindow> window) -> DashboardWindowController& {
                controller = std::make_unique<DashboardWindowController>(
                    "0123456789abcdef0123456789abcdef0123456789abcdef", process->environment(),
                    std::move(window));
                return *controller;
            });
        // Counted rather than flagged, so that a test can tell one end from a repeated one.
        QObject::connect(process.get(), &DashboardProcess::finished, [this] { ++finished; });
    }
    void TearDown() override {
        // The controller was built with the process's environment and is still referred to by the
        // process, so it goes first. The test's end of the link goes last.
        controller.reset();
        process.reset();
        application.reset();
        DashboardFeatures::TearDown();
    }

    void send(const QString& type, QVariantMap values = {}) {
        // The numbers start at 1, and after a send `seq` is the number of the latest message,
        // which tests compare with the one a reply names. `values` is a copy, so a caller's map
        // can be sent again unchanged.
        values.insert("seq", ++seq);
        application->send(type, values);
    }
    // The first message of `type` after `from`.
    std::optional<Message> awaitMessage(const QString& type, std::size_t from = 0,
                                        int timeoutMs = 60000) {
        std::optional<Message> found;
        waitUntil(
            [&] {
                // `from` itself is included: with 7 messages logged, a mark of 7 taken before an
                // action finds only what arrives after it. The scan starts over on each poll and
                // uses indices, since the vector grows and may reallocate between polls. On a
                // time-out the result is empty.
                for (std::size_t i = from; i < received.size() && !found; ++i)
                    if (received[i].type == type)
                        found = received[i];
                return found.has_value();
            },
            timeoutMs);
        return found;
    }
    // The last window state the process reported.
    QVariantMap lastWindow() const {
        for (auto it = received.rbegin(); it != received.rend(); ++it)
            if (it->type == "window")
                return it->values;
        // With no report yet the map is empty and matches no state, since an absent value equals
        // neither true nor false; windowIs() then keeps waiting.
        return {};
    }
    bool isWindow(const Message& message, bool visible, bool miniaturised, const QString& title) {
        // Compares these three values only; others in the report, such as the window's id, are
        // ignored.
        return message.type == "window" && message.values.value("visible") == visible &&
               message.values.value("miniaturised") == miniaturised &&
               message.values.value("title") == title;
    }
    // Whether the process reported that state at any time so far.
    bool sawWindow(bool visible, bool miniaturised, const QString& title) {
        // Looks at the log as it stands and does not wait, so call it after waiting for a later
        // state.
        for (const Message& message : received)
            if (isWindow(message, visible, miniaturised, title))
                return true;
        return false;
    }
    // Waits until the process's last report is that state.
    bool windowIs(bool visible, bool miniaturised, const QString& title) {
        // Only the newest report counts: a state that is replaced between two polls is missed here
        // and has to be looked for with sawWindow().
        return waitUntil([&] {
            const QVariantMap window = lastWindow();
            return window.value("visible") == visible &&
                   window.value("miniaturised") == miniaturised && window.value("title") == title;
        });
    }
    QRect globalRect(const QWidget* widget) {
        return QRect(widget->mapToGlobal(QPoint(0, 0)), widget->size());
    }

    // Declared before `received`, these would outlive it if left to the destructor; TearDown()
    // resets them while the log their callback writes to still exists.
    std::unique_ptr<DashboardChannel> application;
    std::unique_ptr<DashboardProcess> process;
    std::vector<Message> received;
    quint64 seq = 0;
    int finished = 0;
};

TEST_F(DashboardProcessLink, TheWindowShowsTheApplicationsStateAndSendsItsRequestsBack) {
    // Sent before anything asks for a page, so the labels checked after the show prove that values
    // delivered ahead of it are not lost. The invalid variant stands for having no key.
    send("state", {{"balance", "12,345"},
                   {"todayUsed", "67"},
                   {"unreadCount", qint64(3)},
                   {"models", QStringList{"AUTO", "quorvane-fast"}},
                   {"selectedModel", "quorvane-fast"},
                   {"apiKey", QVariant()}});
    send("runOnChatPage", {{"id", 41}});
    const auto chatPage = awaitMessage("chatPage");
    ASSERT_TRUE(chatPage) << "the chat page loads when asked for, without a show";
    EXPECT_EQ(chatPage->values.value("id").toInt(), 41);
    // Showing the hidden window loads the dashboard again; evaluation waits for that load.
    int loadsAfterShow = 0;
    QObject::connect(controller->webView()->page(), &QWebEnginePage::loadFinished,
                     [&](bool ok) { loadsAfterShow += ok ? 1 : 0; });
    send("show");
    ASSERT_TRUE(waitUntil([&] { return controller->window()->isVisible(); }));
    EXPECT_EQ(controller->balanceLabel()->text(),
              L10n::format("dashboard.balance_display", "12,345"));
    EXPECT_EQ(controller->todayLabel()->text(), L10n::format("dashboard.today_used", "67"));
    EXPECT_EQ(controller->bellButton()->badgeLabel()->text(), "3");
    EXPECT_EQ(controller->modelButton()->text(),
              L10n::tr("dashboard.model_prefix") + "quorvane-fast");
    // Carries just the changed value; a count of 0 hides the badge instead of showing a zero.
    send("state", {{"unreadCount", qint64(0)}});
    EXPECT_TRUE(waitUntil([&] { return controller->bellButton()->badgeLabel()->isHidden(); }));

    ASSERT_TRUE(waitUntil([&] { return loadsAfterShow > 0; }));
    send("evaluate", {{"id", 42}, {"script", "document.title"}});
    const auto evaluated = awaitMessage("evaluated");
    ASSERT_TRUE(evaluated);
    EXPECT_EQ(evaluated->values.value("id").toInt(), 42);
    EXPECT_EQ(evaluated->values.value("result").toString(), "Vantorix Dashboard");

    // The panels open in the application, at the buttons' places on the screen.
    std::size_t mark = received.size();
    controller->channelButton()->click();
    const auto channels = awaitMessage("openChannelPanel", mark);
    ASSERT_TRUE(channels);
    EXPECT_EQ(channels->values.value("rect").toRect(), globalRect(controller->channelButton()));
    // One click causes both messages. Both are searched from the same mark, so their order does
    // not matter.
    const auto tracked = awaitMessage("track", mark);
    ASSERT_TRUE(tracked);
    EXPECT_EQ(tracked->values.value("event").toString(), "open_channel_panel");
    // This mark serves the steps below as well: the evaluated reply with id 42 lies before it, so
    // the later wait for that type cannot pick it up again.
    mark = received.size();
    controller->bellButton()->iconButton()->click();
    const auto messages = awaitMessage("openMessageBox", mark);
    ASSERT_TRUE(messages);
    EXPECT_EQ(messages->values.value("rect").toRect(),
              globalRect(controller->bellButton()->iconButton()));
    controller->window()->findChild<qv::InfoBarButton*>("repairButton")->click();
    EXPECT_TRUE(awaitMessage("triggerSelfRepair", mark));
    controller->window()->findChild<qv::InfoBarButton*>("inviteButton")->click();
    const auto copied = awaitMessage("copyText", mark);
    ASSERT_TRUE(copied);
    EXPECT_EQ(copied->values.value("text").toString(),
              DashboardWindowController::inviteText({}, qv::Paths::webBaseURL()));
    // The recharge page's address carries the key: the application opens it.
    send("state", {{"apiKey", "sk-dash-1"}});
    // The click below acts on the widget directly and does not pass through the link. Without
    // waiting for this reply it could come before the key has been read from the socket.
    send("evaluate", {{"id", 43}, {"script", "1"}});
    ASSERT_TRUE(awaitMessage("evaluated", mark)) << "messages are handled in order";
    controller->window()->findChild<qv::InfoBarButton*>("rechargeButton")->click();
    const auto recharge = awaitMessage("openSecretPage", mark);
    ASSERT_TRUE(recharge);
    EXPECT_EQ(recharge->values.value("url").toUrl(),
              QUrl(qv::Paths::webBaseURL() + "/plan.html?apiKey=sk-dash-1"));
    controller->selectModel("AUTO");
    const auto selected = awaitMessage("selectModel", mark);
    ASSERT_TRUE(selected);
    EXPECT_EQ(selected->values.value("modelId").toString(), "AUTO");

    // The gateway's notifications reach the window as if posted here.
    send("notify", {{"name", "GatewayManager.willRestart"},
                    {"userInfo", QVariantMap{{"estimatedSeconds", 4}}}});
    ASSERT_TRUE(waitUntil([&] { return controller->gatewayRestartOverlay() != nullptr; }));
    auto* countdown = controller->gatewayRestartOverlay()->findChild<QLabel*>("restartCountdown");
    ASSERT_NE(countdown, nullptr);
    EXPECT_EQ(countdown->text(), L10n::format("gateway.restarting.countdown", 4));
    send("notify", {{"name", "GatewayManager.didRestart"}});
    EXPECT_TRUE(waitUntil([&] { return controller->gatewayRestartOverlay() == nullptr; }));

    // Checked just before closing, so that the count of 1 afterwards can only come from the close.
    EXPECT_EQ(finished, 0);
    application->close();
    EXPECT_TRUE(waitUntil([&] { return finished == 1; })) << "the application went away";
}

TEST_F(DashboardProcessLink, AsksToEndOnceTheMiniaturisedPageIsDiscardedAndEndsWhenTold) {
    // The five minutes before a miniaturised page is discarded become 1.5 s (300 s × 0.005).
    qv::Clock::shared().setScale(0.005);
    send("show");
    // The first show may still have to create the controller, hence the null test before it is
    // used.
    ASSERT_TRUE(waitUntil([&] { return controller && controller->isOnChatPage(); }));
    controller->window()->close();
    ASSERT_TRUE(controller->window()->isMinimized()) << "the close button miniaturises";
    const auto discarded = awaitMessage("discarded");
    ASSERT_TRUE(discarded);
    // The show is the only message sent so far, so the request names 1. The number lets the
    // receiver tell whether a message of its own crossed with the request.
    EXPECT_EQ(discarded->values.value("seq").toULongLong(), seq) << "everything read so far";

    // A message read afterwards is named in a repeated request.
    std::size_t mark = received.size();
    send("state", {{"balance", "1"}});
    const auto again = awaitMessage("discarded", mark);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->values.value("seq").toULongLong(), seq);

    // A show brings the window back, and nothing asks to end any more.
    send("show");
    ASSERT_TRUE(waitUntil([&] { return !controller->window()->isMinimized(); }));
    EXPECT_FALSE(controller->isDiscarded());
    mark = received.size();
    send("state", {{"balance", "2"}});
    // Silence can only be shown by waiting it out, so the wait is half a second instead of the
    // default minute.
    EXPECT_FALSE(awaitMessage("discarded", mark, 500));

    controller->window()->close();
    // The mark from before the last state still holds, as no request has come since.
    ASSERT_TRUE(awaitMessage("discarded", mark));
    // Asking to end is not ending: the process stays until the exit message arrives.
    EXPECT_EQ(finished, 0);
    send("exit");
    EXPECT_TRUE(waitUntil([&] { return finished == 1; }));
}

TEST_F(DashboardProcessLink, ReportsItsWindowOnConnectAndOnEveryChangeAndAnswersPings) {
    const auto first = awaitMessage("window");
    ASSERT_TRUE(first) << "once on connect, before anything is asked";
    QVariantMap hidden = first->values;
    hidden.remove("windowId"); // none before the window is made
    // The whole map is compared, so an unexpected extra value fails the test as well.
    EXPECT_EQ(hidden, (QVariantMap{{"visible", false}, {"miniaturised", false}, {"title", ""}}));
    send("ping");
    const auto pong = awaitMessage("pong");
    ASSERT_TRUE(pong);
    EXPECT_EQ(pong->values.value("seq").toULongLong(), seq) << "everything read so far";

    send("show");
    EXPECT_TRUE(windowIs(true, false, "Vantorix Dashboard")) << "titled by the page";
    // The wait above has already seen the titled state, so the untitled one that came before it
    // must be in the log by now.
    EXPECT_TRUE(sawWindow(true, false, "")) << "shown before, while no page had a title";
    controller->window()->close();
    EXPECT_TRUE(windowIs(false, true, "Vantorix Dashboard")) << "the close button miniaturises";
    send("show");
    EXPECT_TRUE(windowIs(true, false, "Vantorix Dashboard"));
    std::size_t windows = 0;
    for (const Message& message : received)
        windows += message.type == "window" ? 1 : 0;
    send("state", {{"balance", "5"}});
    // The ping is a fence: messages are handled in order, so once its pong is here the state
    // before it has been handled, and a window report sent in response would be in the log.
    send("ping");
    ASSERT_TRUE(awaitMessage("pong", received.size()));
    std::size_t after = 0;
    for (const Message& message : received)
        after += message.type == "window" ? 1 : 0;
    EXPECT_EQ(after, windows) << "nothing changed, nothing reported";
}

TEST_F(DashboardProcessLink, AnAlertOpenInTheProcessLetsTheLinkRunAndDoesNotStack) {
    const QVariantMap switchFailed{{"name", "ModelManager.modelSwitchProgress"},
                                   {"userInfo", QVariantMap{{"phase", "error"}}}};
    int errorAlerts = 0;
    bool answeredDuringAlert = false;
    bool alertClosed = false;
    qv::Alerts::setResponder([&](const qv::AlertSpec& spec) {
        // The order of the conditions matters: only alerts with this text are counted. The first
        // raises the count to 1 and goes on to the nested wait; a second would make it 2 and
        // return at once, so the responder cannot nest without end.
        if (spec.messageText != QString::fromUtf8("写入模型配置失败") || ++errorAlerts > 1)
            return 0;
        // While it is open (a nested loop, as a modal alert runs), a skill asks for the chat
        // page and the switch fails once more.
        const std::size_t mark = received.size();
        send("notify", switchFailed);
        send("runOnChatPage", {{"id", 9}});
        // This wait turns the event loop inside the alert. It is bounded at 5 s, so a link blocked
        // by the alert shows as false instead of holding the test for the default minute.
        answeredDuringAlert = awaitMessage("chatPage", mark, 5000).has_value();
        alertClosed = true;
        return 0; // "好的"
    });
    send("show");
    ASSERT_TRUE(waitUntil([&] { return controller && controller->isOnChatPage(); }));
    send("notify", switchFailed);
    ASSERT_TRUE(waitUntil([&] { return alertClosed; }));
    EXPECT_TRUE(answeredDuringAlert) << "the link went on while the alert was open";
    const std::size_t mark = received.size();
    // The pong shows that both failures have been read, so a second alert raised by the later one
    // would have been counted by now.
    send("ping");
    ASSERT_TRUE(awaitMessage("pong", mark));
    EXPECT_EQ(errorAlerts, 1) << "a second failure meanwhile does not stack a second alert";
}

// Each show's activation reaches the shown window once that is on screen, the miniaturised
// window's included; a show without one hands on an empty one.
TEST_F(DashboardProcessLink, EachShowActivatesItsWindowWithTheUsersActivation) {
    std::vector<std::pair<QWindow*, qv::Activation>> activated;
    bool exposedWhenActivated = true;
    process->setActivator([&](QWindow* window, const qv::Activation& activation) {
        // Accumulates over all calls: one activation of a window not yet on screen leaves it false
        // for good.
        exposedWhenActivated = exposedWhenActivated && window->isExposed();
        activated.emplace_back(window, activation);
    });
    // 4000000123 is above 2147483647, the largest signed 32-bit value, so it also shows that the
    // time crosses the link unsigned.
    send("show", {{"activation", QVariantMap{{"userTime", 4000000123u}}}});
    ASSERT_TRUE(waitUntil([&] { return activated.size() == 1; }));
    EXPECT_EQ(activated[0].first, controller->window()->windowHandle());
    EXPECT_EQ(activated[0].second.userTime, 4000000123u);

    controller->window()->close();
    ASSERT_TRUE(controller->window()->isMinimized());
    send("show", {{"activation", QVariantMap{{"startupId", "launcher-2_TIME99"}}}});
    ASSERT_TRUE(waitUntil([&] { return activated.size() == 2; }));
    EXPECT_EQ(activated[1].first, controller->window()->windowHandle());
    EXPECT_EQ(activated[1].second.startupId, "launcher-2_TIME99");
    // Taken from the end of the startup id: "_TIME99" gives 99.
    EXPECT_EQ(activated[1].second.timestamp(), 99u);

    send("show");
    ASSERT_TRUE(waitUntil([&] { return activated.size() == 3; }));
    // The id from the previous show must not be used a second time.
    EXPECT_TRUE(activated[2].second.isEmpty());
    EXPECT_TRUE(exposedWhenActivated);
}

} // namespace
