/*
 * Exercises the self-repair button from its parts up to the whole flow: the progress panel's
 * geometry, the HTTP and WebSocket probes against local peers, then what a press leads to. In the
 * flow tests a press asks for confirmation through the alert responder, runs the checks, and
 * either reports a result or calls the repair callback. That callback stores the progress
 * function, and the tests then play the guardian by calling it with a step and a message. Alerts,
 * tracked events and the repair count collect in the fixture, where the assertions read them. The
 * responder and the clock are shared by the process, so the fixture sets them before each test and
 * puts them back after.
 */
#include "dashboard/RepairProgressPanel.h"
#include "dashboard/SelfRepair.h"
#include "gateway_fixture.h"
#include "platform/Alerts.h"
#include "platform/Clock.h"
#include "support/other_user_listener.h"
#include "support/wait_until.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QLabel>
#include <QRegularExpression>
#include <QThread>
#include <gtest/gtest.h>

using qv::SelfRepair;

namespace {

// 48 hex characters, the same length as the wrong token in the last test, so that refusal rests on
// the value and not on the length.
const QString kToken = "0123456789abcdef0123456789abcdef0123456789abcdef";

bool spinUntil(const std::function<bool()>& done, int ms = 60000) {
    return qvtest::waitUntil(done, ms);
}

// The condition is never met, so the full time passes. Tests call this before checking that
// something did not happen, since such a check made at once would pass too early.
void settle(int ms) {
    spinUntil([] { return false; }, ms);
}

// The panel as it shows: a round spinner, every line whole however long the message, and a
// size of its own (a resizable panel gets a resize handle from the window manager).
TEST(RepairPanel, ShowsARoundSpinnerAndItsLinesWholeAtAFixedSize) {
    qv::RepairProgressPanel panel;
    panel.show();
    // The pending layout work has to run before the height is read, or the later comparison would
    // start from a size that is not final.
    QCoreApplication::processEvents();
    const int firstHeight = panel.height();
    panel.setMessage(QString("阶段 1：修复脚本输出了很长的一行，说明它正在做的事情。").repeated(6));
    QCoreApplication::processEvents();

    // The one thing in the panel that is not a line of text.
    const QWidget* spinner = nullptr;
    // The search is recursive and the last child that is not a label wins, so a second such widget
    // in the panel would make this pick ambiguous.
    for (const QWidget* child : panel.findChildren<QWidget*>())
        if (qobject_cast<const QLabel*>(child) == nullptr)
            spinner = child;
    ASSERT_NE(spinner, nullptr);
    EXPECT_EQ(spinner->width(), spinner->height()) << "a bar, not a spinner";
    EXPECT_GE(spinner->width(), 24);
    EXPECT_EQ(panel.minimumSize(), panel.maximumSize()) << "the panel can be resized";
    EXPECT_EQ(panel.width(), 420);
    EXPECT_GE(firstHeight, 160);
    EXPECT_GT(panel.height(), firstHeight) << "a longer message makes the panel taller";
    EXPECT_LE(panel.height(), 400);
    for (const QLabel* label : {panel.stepLabel(), panel.messageLabel(), panel.hintLabel()}) {
        // A wrapped label's height depends on the width it was given, so its size hint would not
        // show whether text is cut off; a label on one line can use the hint.
        const int needed =
            label->wordWrap() ? label->heightForWidth(label->width()) : label->sizeHint().height();
        EXPECT_GE(label->height(), needed) << label->text().toStdString();
    }
}

TEST(SelfRepairProbe, HttpCountsAnyAnswer) {
    const int port = qvtest::freePort();
    EXPECT_FALSE(SelfRepair::probeHTTP(port)) << "nothing listens";
    // Port 0 is no port to connect to, and the probe has to answer false for it.
    EXPECT_FALSE(SelfRepair::probeHTTP(0));
    int status = 500;
    qvtest::HttpResponder responder(port, [&] { return status; });
    ASSERT_TRUE(responder.listening());
    bool answered = false;
    qvtest::runOffMain([&] { answered = SelfRepair::probeHTTP(port); });
    EXPECT_TRUE(answered) << "a 500 is an answer";
}

TEST(SelfRepairProbe, HandshakeIsTheConnectReplysOk) {
    using nlohmann::json;
    // One row of the handshake table. challenge says whether the peer sends its first frame
    // unasked, reply whether it answers the connect request, and ok is the value put in that
    // answer; a null ok leaves the field out.
    struct Case {
        const char* name;
        bool challenge;
        bool reply;
        json ok;
        bool expected;
    };
    const Case cases[] = {
        {"accepted", true, true, true, true},
        {"refused", true, true, false, false},
        {"ok not a boolean", true, true, "true", false},
        {"no reply before the deadline", true, false, nullptr, false},
        // Waits out the 5 s for the first frame, then still reads the reply.
        {"no challenge", false, true, true, true},
    };
    for (const Case& c : cases) {
        qvtest::ScriptedPeer peer(
            [&c](QWebSocket& client, const json& frame) {
                if (!c.reply)
                    return;
                // Stray frames first: an event carrying the id, another id, text that is no JSON.
                qvtest::sendJson(client,
                                 {{"type", "event"}, {"event", "tick"}, {"id", frame["id"]}});
                // In the refused row this frame says true while the real reply says false, so a
                // probe that took the first res without matching its id would be accepted and fail
                // the row.
                qvtest::sendJson(client, {{"type", "res"}, {"id", "other"}, {"ok", true}});
                client.sendTextMessage("not json");
                json reply = {{"type", "res"}, {"id", frame["id"]}};
                if (!c.ok.is_null())
                    reply["ok"] = c.ok;
                qvtest::sendJson(client, reply);
            },
            0, c.challenge);
        // Starts as the opposite of what is expected, so a probe call that stored no result fails
        // the row.
        bool accepted = !c.expected;
        QElapsedTimer timer;
        timer.start();
        qvtest::runOffMain(
            [&] { accepted = SelfRepair::probeWebSocketHandshake(peer.port(), kToken); });
        EXPECT_EQ(accepted, c.expected) << c.name;
        EXPECT_LT(timer.elapsed(), 16000) << c.name << ": every wait ends at its deadline";
        // Stops the test here when the count is wrong, as the next line reads the first element.
        ASSERT_EQ(peer.received.size(), 1u) << c.name << ": only the connect request is sent";
        const json& sent = peer.received[0];
        EXPECT_EQ(sent["method"], "connect");
        // An upper-case UUID, in groups of 8, 4, 4, 4 and 12 digits.
        EXPECT_TRUE(QRegularExpression("^[0-9A-F]{8}(-[0-9A-F]{4}){3}-[0-9A-F]{12}$")
                        .match(QString::fromStdString(sent["id"].get<std::string>()))
                        .hasMatch());
        EXPECT_EQ(sent["params"]["client"]["id"], "vantorix-control-ui");
        EXPECT_EQ(sent["params"]["client"]["version"], "quorvane-app");
        EXPECT_EQ(sent["params"]["scopes"], json::array({"operator.admin"}));
        EXPECT_EQ(sent["params"]["auth"]["token"], kToken.toStdString());
        EXPECT_EQ(peer.origin, "http://127.0.0.1:" + QString::number(peer.port()));
    }
}

// Runs a SelfRepair with its outside effects replaced: alerts are answered from a list, and a
// repair is a counter plus a stored progress function. The flow is built by make and begins when
// the test calls start.
class SelfRepairFlow : public ::testing::Test {
protected:
    void SetUp() override {
        qv::Clock::shared().setScale(0.01);
        qv::Alerts::setResponder([this](const qv::AlertSpec& alert) {
            alerts.push_back(alert);
            // The returned number is the index of the pressed button. With no answers queued it is
            // 0, the first button, so a test that queues nothing confirms the start.
            return answers.empty() ? 0 : answers.takeFirst();
        });
    }
    void TearDown() override {
        // The flow goes first, while the responder it may call is still in place. The responder
        // captures this fixture, so it has to be removed before the fixture is destroyed.
        repair.reset();
        qv::Alerts::setResponder({});
        qv::Clock::shared().setScale(1.0);
    }
    // Builds the flow without starting it and replaces an earlier one. A false repairStarts makes
    // the trigger report that no repair began, though the call is still counted.
    SelfRepair& make(int port, bool repairStarts = true) {
        SelfRepair::Options options;
        options.port = port;
        options.token = [] { return kToken; };
        options.triggerRepair = [this, repairStarts](SelfRepair::Progress progress) {
            ++repairsStarted;
            // Kept so that the test can report progress later, in the guardian's place and at a
            // moment of its choosing.
            guardianProgress = std::move(progress);
            return repairStarts;
        };
        options.track = [this](const QString& event, const QVariantMap& params) {
            events << event;
            EXPECT_TRUE(params.isEmpty());
        };
        repair = std::make_unique<SelfRepair>(options);
        return *repair;
    }
    // Needs an open panel: the pointer is not checked here, so a test whose panel may be gone
    // checks it first.
    QString step() const { return repair->panel()->stepLabel()->text(); }
    QString message() const { return repair->panel()->messageLabel()->text(); }
    QStringList alertTitles() const {
        QStringList titles;
        for (const auto& a : alerts)
            titles << a.messageText;
        return titles;
    }

    std::unique_ptr<SelfRepair> repair;
    // In the order shown. The first is the confirmation, so a flow that ends with a result alert
    // holds two.
    std::vector<qv::AlertSpec> alerts;
    QList<int> answers;
    QStringList events;
    int repairsStarted = 0;
    // Set when the repair is triggered, so tests wait for repairsStarted to rise before calling
    // it.
    SelfRepair::Progress guardianProgress;
};

TEST_F(SelfRepairFlow, CancelTracksTheEventAndDoesNothingElse) {
    const int port = qvtest::freePort();
    qvtest::HttpResponder gateway(port);
    answers = {1};
    make(port).start();
    // Gives a check started by mistake the time to reach the gateway, which makes the zero request
    // count below mean something.
    settle(200);
    EXPECT_EQ(events, QStringList{"open_self_repair"});
    ASSERT_EQ(alerts.size(), 1u);
    EXPECT_EQ(alerts[0].messageText, "自主排障");
    EXPECT_EQ(alerts[0].buttons, (QStringList{"开始", "取消"}));
    EXPECT_TRUE(alerts[0].informativeText.startsWith("将自动执行以下检测步骤：\n\n  1. 检测 HTTP"));
    EXPECT_EQ(repair->panel(), nullptr);
    EXPECT_EQ(gateway.requests, 0);
}

TEST_F(SelfRepairFlow, OfflineGatewayGoesToTheGuardianInTheSamePanel) {
    make(qvtest::freePort()).start();
    ASSERT_NE(repair->panel(), nullptr);
    EXPECT_TRUE(repair->panel()->isVisible());
    EXPECT_EQ(repair->panel()->windowTitle(), "🔧 自主排障");
    EXPECT_FALSE(repair->panel()->windowFlags() & Qt::WindowCloseButtonHint);
    EXPECT_EQ(step(), "第 1 步 / 3");
    ASSERT_TRUE(spinUntil([&] { return step() == "检测结果"; }));
    EXPECT_EQ(message(), "❌ HTTP 不通，服务离线，开始自动修复...");
    ASSERT_TRUE(spinUntil([&] { return repairsStarted == 1; }));
    // Remembered to show that the guardian's stages reuse this panel and do not open another.
    const auto* panel = repair->panel();

    guardianProgress("阶段 2 / 3", "等待服务重启中...（4/30 秒）");
    EXPECT_EQ(repair->panel(), panel);
    EXPECT_EQ(step(), "阶段 2 / 3");
    EXPECT_EQ(message(), "等待服务重启中...（4/30 秒）");
    // The success step is still readable in the panel right after this call; closing the panel and
    // showing the alert come later, hence the wait below.
    guardianProgress("✅ 修复成功", "服务已恢复（用时 6 秒）");
    EXPECT_EQ(step(), "✅ 修复成功");
    ASSERT_TRUE(spinUntil([&] { return alerts.size() == 2; }));
    EXPECT_EQ(repair->panel(), nullptr) << "the panel closes before the success alert";
    EXPECT_EQ(alerts[1].messageText, "✅ 修复成功");
    EXPECT_EQ(alerts[1].informativeText, "Quorvane 服务已恢复正常运行。");
}

// The success alert is modal: while it is open a press only brings it forward, and a repair
// the guardian finishes by another road must not stack a second alert on the first.
TEST_F(SelfRepairFlow, OneSuccessAlertAtATime) {
    make(qvtest::freePort());
    int successAlerts = 0;
    bool secondRepairDone = false;
    qv::Alerts::setResponder([&](const qv::AlertSpec& alert) {
        alerts.push_back(alert);
        if (alert.messageText != "✅ 修复成功")
            return 0;
        ++successAlerts;
        // The nested part runs for the first alert alone; without this condition a stacked second
        // alert would enter it again.
        if (successAlerts == 1) {
            // Inside the first alert's modal loop: a press, then another repair's success.
            const int before = repairsStarted;
            repair->start();
            settle(100);
            EXPECT_EQ(repairsStarted, before) << "a press while the alert is open starts nothing";
            guardianProgress("✅ 修复成功", "服务已恢复正常运行");
            settle(300);
            // Set last, so the wait outside ends after the nested press and the second success
            // have both been played.
            secondRepairDone = true;
        }
        return 0;
    });
    repair->start();
    ASSERT_TRUE(spinUntil([&] { return repairsStarted == 1; }));
    guardianProgress("✅ 修复成功", "服务已恢复正常运行");
    ASSERT_TRUE(spinUntil([&] { return secondRepairDone; }));
    // A success alert that was queued behind the first would appear now, after the first was
    // answered.
    settle(300);
    EXPECT_EQ(successAlerts, 1) << alertTitles().join(", ").toStdString();
    EXPECT_EQ(repair->panel(), nullptr);

    // Once the alert is answered, the next repair shows its own.
    repair->start();
    // The count is 2 and not 3: the first press made it 1, and the press inside the alert started
    // nothing.
    ASSERT_TRUE(spinUntil([&] { return repairsStarted == 2; }));
    guardianProgress("✅ 修复成功", "服务已恢复正常运行");
    EXPECT_TRUE(spinUntil([&] { return successAlerts == 2; }));
}

TEST_F(SelfRepairFlow, OneHealthyAlertAtATime) {
    qvtest::RuntimeGateway gateway(qvtest::freePort(), kToken);
    ASSERT_TRUE(gateway.start());
    make(gateway.port());
    int healthyAlerts = 0;
    bool secondCheckDone = false;
    qv::Alerts::setResponder([&](const qv::AlertSpec& alert) {
        alerts.push_back(alert);
        if (alert.messageText != "✅ 服务运行正常")
            return 0;
        // The nested press happens for the first result alone, so a stacked result would be
        // counted without pressing again.
        if (++healthyAlerts == 1) {
            // A press while the result is open brings it forward; no second check stacks.
            repair->start();
            settle(300);
            secondCheckDone = true;
        }
        return 0;
    });
    repair->start();
    ASSERT_TRUE(spinUntil([&] { return secondCheckDone; }));
    settle(300);
    EXPECT_EQ(healthyAlerts, 1) << alertTitles().join(", ").toStdString();
    EXPECT_EQ(alertTitles().count("自主排障"), 1) << "no second confirmation under the alert";
}

TEST_F(SelfRepairFlow, FailedRepairClosesThePanelForTheGuardiansAlert) {
    make(qvtest::freePort()).start();
    ASSERT_TRUE(spinUntil([&] { return repairsStarted == 1; }));
    // The heading looks like ordinary progress, as 阶段 2 / 3 does in the offline test, where the
    // panel stays; here the panel has to close.
    guardianProgress("阶段 3 / 3", "自动修复失败，等待用户确认...");
    ASSERT_TRUE(spinUntil([&] { return repair->panel() == nullptr; }));
    settle(100);
    EXPECT_EQ(alerts.size(), 1u) << "no success alert";
}

TEST_F(SelfRepairFlow, RepairAlreadyRunningClosesThePanel) {
    make(qvtest::freePort(), false).start();
    ASSERT_TRUE(spinUntil([&] { return repairsStarted == 1; }));
    // The panel stays for a while so that the message can be read, then closes without another
    // press.
    ASSERT_NE(repair->panel(), nullptr);
    EXPECT_EQ(message(), "已有修复正在进行，请稍后再试");
    EXPECT_TRUE(spinUntil([&] { return repair->panel() == nullptr; }));
}

TEST_F(SelfRepairFlow, SecondPressWhileAFlowRunsOnlyRaisesItsPanel) {
    make(qvtest::freePort()).start();
    ASSERT_TRUE(spinUntil([&] { return repairsStarted == 1; }));
    const auto* panel = repair->panel();
    repair->start();
    EXPECT_EQ(repair->panel(), panel);
    EXPECT_EQ(alerts.size(), 1u) << "no second confirmation";
    // Both presses are tracked, the one that just raised the panel included.
    EXPECT_EQ(events.size(), 2);
}

TEST_F(SelfRepairFlow, HealthyGatewayPassesBothChecks) {
    qvtest::RuntimeGateway gateway(qvtest::freePort(), kToken);
    ASSERT_TRUE(gateway.start());
    make(gateway.port()).start();
    ASSERT_TRUE(spinUntil([&] { return alerts.size() == 2; }));
    EXPECT_EQ(repair->panel(), nullptr);
    EXPECT_EQ(alerts[1].messageText, "✅ 服务运行正常");
    EXPECT_EQ(alerts[1].informativeText,
              "Quorvane 主服务（port 8789）HTTP 和 WebSocket 均正常，无需修复。");
    EXPECT_EQ(repairsStarted, 0);
}

// Another user's process answers HTTP on the port and would be sent the token by the
// handshake: the check names it as the cause and goes to the repair, never to "HTTP 连通正常"
// and its guesses.
TEST_F(SelfRepairFlow, PortHeldByAnotherUserIsNamedAndRepaired) {
    if (!qvtest::OtherUserListener::available())
        GTEST_SKIP() << "playing another user needs root, setpriv and node";
    const int port = qvtest::freePort();
    qvtest::OtherUserListener other(static_cast<quint16>(port));
    ASSERT_TRUE(other.start());
    make(port).start();
    // The panel is tested before step(), which would otherwise follow a null pointer.
    ASSERT_TRUE(spinUntil([&] { return repair->panel() && step() == "检测结果"; }));
    EXPECT_EQ(message(), "❌ 端口 " + QString::number(port) +
                             " 被其他用户的进程占用，Quorvane 服务无法运行，开始自动修复...");
    ASSERT_TRUE(spinUntil([&] { return repairsStarted == 1; }));
    settle(100);
    // The confirmation is the sole alert: neither the healthy result nor the WebSocket warning was
    // shown.
    EXPECT_EQ(alertTitles(), QStringList{"自主排障"});
    EXPECT_FALSE(other.settled().contains("\"kind\":\"frame\""));
}

TEST_F(SelfRepairFlow, RefusedHandshakeOffersAForcedRepair) {
    // The gateway answers HTTP but refuses this token.
    qvtest::RuntimeGateway gateway(qvtest::freePort(), QString(48, 'f'));
    ASSERT_TRUE(gateway.start());
    // Ignoring comes first, then the forced restart, so the loop expects 0 repairs and then 1.
    for (const int answer : {1, 0}) {
        // Two alerts left from the first round would satisfy the wait below at once, before the
        // second flow had shown its own.
        alerts.clear();
        // The leading 0 confirms the start; the second number answers the warning, where 0 is the
        // forced restart and 1 ignores it.
        answers = {0, answer};
        repairsStarted = 0;
        make(gateway.port()).start();
        ASSERT_TRUE(spinUntil([&] { return alerts.size() == 2; }));
        EXPECT_EQ(alerts[1].messageText, "⚠️ WebSocket 检测异常");
        EXPECT_EQ(alerts[1].style, qv::AlertStyle::Warning);
        EXPECT_EQ(alerts[1].buttons, (QStringList{"强制重启服务", "忽略，服务正常"}));
        // Lets the flow act on the answer, so that a repair started after ignoring would be
        // caught.
        settle(100);
        EXPECT_EQ(repairsStarted, answer == 0 ? 1 : 0);
        EXPECT_EQ(repair->panel() != nullptr, answer == 0) << "a new panel for the forced repair";
    }
}

} // namespace
